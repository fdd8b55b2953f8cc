// Sign-in in the browser and the renewal of the login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

void signin_start(int add);
/// Closes a listener left waiting (the app is ending or a new sign-in began).
void signin_close();
void who_post();
void who_thread_start();
int query_get(const char* query, const char* name, char* out, size_t size);
/// base64url(SHA-256(verifier)).
std::string pkce_challenge(const std::string& verifier);
void signin_done_note(const char* note);
/// The loopback port of the running sign-in, -1 without one (tests).
int signin_port();
/// The state of the running sign-in (tests).
const char* signin_state();

/// The login's renewal (UI thread).
struct renew_state {
  int gen = 0;
  int wait = 0;
  double ok_at = 0;
  bool busy = false;
};
renew_state& desk_renew();
void renew_start();
void renew_retry_ui(int gen);
/// The next back-off wait after `wait` seconds: 5, then doubled, at most 60.
int renew_next_wait(int wait);
void renew_sleep_start();
