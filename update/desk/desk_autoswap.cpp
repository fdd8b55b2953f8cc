// When a running app would swap itself live into an installed build, and what the live-swap
// layer answers on Linux, where no live swap takes place: the update applies at the next start.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "deskupdate/desk_update.h"

namespace {

// In seconds: 30 minutes.
constexpr double kBackoffCap = 1800;

// Cuts the text to fit and always ends it with a zero byte when there is a buffer: "hello" into 4
// bytes gives "hel" and returns 3. The return value is the count of bytes copied, without the
// zero, so it does not tell that something was cut. With a null or empty buffer nothing is written
// and the result is 0.
size_t put_text(char* buf, size_t size, const std::string& text) {
  if (!buf || !size) return 0;
  size_t n = text.size() < size ? text.size() : size - 1;
  memcpy(buf, text.data(), n);
  buf[n] = 0;
  return n;
}

}  // namespace

// Returns 0 when there is nothing to swap, 1 to wait and 2 to swap now. The first check that
// matches wins, so the order decides both the result and the reason given: the checks that hold a
// swap back come before the two that allow one.
int desk_autoswap_decide(const desk_autoswap_input& in, std::string* why) {
  struct Row {
    int result;
    const char* reason;
  };
  auto say = [&](Row r) {
    if (why) *why = r.reason;
    return r.result;
  };
  if (!in.installed) return say({0, "up to date"});
  if (in.swapping) return say({1, "a swap is running"});
  // The backoff is over at the very second it names, since only a later time holds.
  if (in.backoff_until > in.now) return say({1, "backing off after a failure"});
  if (in.busy) return say({1, "busy (drag, IME, menu, dialog, recording or a window state that cannot swap)"});
  if (in.chat_command) return say({1, "a chat's command on this computer is running (or just ran): after its turn"});
  // Stands before the frontmost checks so that fresh input also holds a swap while the app is in
  // the background. With a grace of 3, input 0.2 s ago waits in either case.
  if (in.input_age < in.grace) return say({1, "in use: input in the last seconds"});
  // The app in front needs the longer idle time: with idle at 100, an age of 100 swaps and an age
  // of 10 waits. In the background, an age of 5 is already enough.
  if (in.frontmost && in.input_age >= in.idle) return say({2, "idle moment: no input for the idle time"});
  if (in.frontmost) return say({1, "in use: frontmost, waiting for the idle time"});
  return say({2, "idle moment: the app is not frontmost"});
}

double desk_autoswap_backoff(int failures, double base) {
  double wait = base;
  // The first failure waits the base, and each further one doubles it. From 60 the fifth waits
  // 960; for the seventh the loop stops at 1920 and the cap makes it 1800. Stopping at the cap
  // also keeps a large failure count from running the loop on. A base above the cap is cut as
  // well.
  for (int i = 1; i < failures && wait < kBackoffCap; i++) wait *= 2;
  return wait < kBackoffCap ? wait : kBackoffCap;
}

// Tells a refusal that is only about the moment from one about the build. The match is on the
// wording, so these phrases have to stay the same where refusals are written. Null counts as not
// soft.
bool desk_autoswap_soft(const char* refusal) {
  if (!refusal) return false;
  std::string_view r(refusal);
  return r.starts_with("not now") || r.find("already running") != std::string_view::npos ||
         r.find("no window yet") != std::string_view::npos;
}

// Returns the number of failed cases; the buffer gets one PASS or FAIL line for each case. A
// buffer that is too small cuts the report but not the count.
int desk_autoswap_selftest(char* buffer, size_t size) {
  // The person is idle after 100 s while the app is in front; input within 3 s holds any swap.
  auto base = [] {
    desk_autoswap_input in;
    in.installed = 1;
    in.frontmost = 1;
    in.input_age = 1000;
    in.idle = 100;
    in.grace = 3;
    in.now = 5000;
    return in;
  };
  // Changes a fresh copy of a state that would swap by itself (in front, idle for 1000 s). A
  // result of 1 is therefore due to the changed fields alone.
  auto with = [&](auto change) {
    desk_autoswap_input in = base();
    change(in);
    return desk_autoswap_decide(in, nullptr);
  };
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"nothing installed: no swap", with([](auto& in) { in.installed = 0; }) == 0},
      {"frontmost and idle 100 s: swap", with([](auto& in) { in.input_age = 100; }) == 2},
      {"frontmost, input 10 s ago: wait for the idle time", with([](auto& in) { in.input_age = 10; }) == 1},
      {"mid keystroke burst, even in the background: never",
       with([](auto& in) { in.input_age = 0.2; }) == 1 && with([](auto& in) {
                                                            in.frontmost = 0;
                                                            in.input_age = 0.2;
                                                          }) == 1},
      {"not frontmost, quiet past the grace: swap", with([](auto& in) {
                                                      in.frontmost = 0;
                                                      in.input_age = 5;
                                                    }) == 2},
      {"drag/IME/dialog/recording: wait", with([](auto& in) { in.busy = 1; }) == 1 && with([](auto& in) {
                                                                                        in.busy = 1;
                                                                                        in.frontmost = 0;
                                                                                      }) == 1},
      {"a chat's command running here (group calls too), even in the background: wait",
       with([](auto& in) { in.chat_command = 1; }) == 1 && with([](auto& in) {
                                                             in.chat_command = 1;
                                                             in.frontmost = 0;
                                                           }) == 1},
      {"inside the backoff: wait", with([](auto& in) { in.backoff_until = in.now + 60; }) == 1 &&
                                       with([](auto& in) { in.backoff_until = in.now - 1; }) == 2},
      {"one swap at a time", with([](auto& in) { in.swapping = 1; }) == 1},
      {"backoff doubles from the base and caps at 30 min",
       desk_autoswap_backoff(1, 60) == 60 && desk_autoswap_backoff(2, 60) == 120 &&
           desk_autoswap_backoff(5, 60) == 960 && desk_autoswap_backoff(7, 60) == 1800 &&
           desk_autoswap_backoff(0, 4000) == 1800},
      {"a refusal before the start is soft, a refused state format is not",
       desk_autoswap_soft("not now: a menu is open") && desk_autoswap_soft("the new build is already running") &&
           desk_autoswap_soft("no window yet") && !desk_autoswap_soft("state format 3 refused") &&
           !desk_autoswap_soft(nullptr)},
  };
  std::string out;
  int failed = 0;
  for (const Case& c : cases) {
    out += std::string(c.ok ? "PASS" : "FAIL") + " autoswap: " + c.name + "\n";
    if (!c.ok) failed++;
  }
  put_text(buffer, size, out);
  return failed;
}

// ---- the answers on Linux: no live swap

size_t desk_autoswap_status(char* buf, size_t size) {
  return put_text(buf, size,
                  "{\"ok\":true,\"pending\":false,\"why\":\"no live swap on this platform: an update applies at the "
                  "next launch\"}");
}
void desk_autoswap_click() {}
int desk_autoswap_launch_redirect() { return 0; }
void desk_update_input_seen() {}
// About 31 years, so compared with any ordinary grace or idle time it reads as no recent input.
double desk_update_input_age_s() { return 1000000000; }

int desk_hotswap_boot() { return -1; }
int desk_hotswap_incoming() { return 0; }
int desk_hotswap_gate(const char*) { return 0; }
// Null for every name, so the result has to be checked before it is read as a string.
const char* desk_hotswap_part(const char*) { return nullptr; }
int desk_hotswap_front() { return 1; }
void desk_hotswap_window_built() {}
// Refuses whatever the arguments are: the reason goes into the buffer as JSON, and the return
// value is 0.
int desk_hotswap_request(const char*, const char*, char* buf, size_t size) {
  put_text(buf, size, "{\"ok\":false,\"error\":\"no live swap on Linux yet: the update applies at the next start\"}");
  return 0;
}
// Runs no cases: it leaves an empty report and returns 0.
int desk_hotswap_selftest(char* buf, size_t size) {
  if (buf && size) buf[0] = 0;
  return 0;
}
void hs_log(const char*, const char*) {}
