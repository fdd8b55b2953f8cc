// What the app asks of the chat page, links it opens and bug reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The chat page: whether it said "ready", and what waits for it (UI thread).
struct page_state {
  int ready_once = 0;
  std::string link_held;  ///< at most 599 bytes
  std::string held_post;  ///< at most 2099 bytes
  std::string bug_post;   ///< at most 1299 bytes
  long long bug_wait_at = 0;
  std::string bug_shot;  ///< the kept capture answer of a bug report, empty when none
  long long bug_shot_at = 0;
};
page_state& desk_page();
void navigate_path(const char* path);
void desk_open_path(const char* path);
int desk_link_path_ok(const char* path);
void desk_open_link(const char* path);
void desk_notify_open(const char* target);
void chat_page_post(const char* json);
void desk_chat_new_with(const char* text);
int desk_bug_from(char* out, size_t size, const char* screen, const char* title, const char* provider, const char* sid,
                  int agent_tab);
void desk_bug_report(const char* context);
int bug_shot_answer(long long id);
void bug_send_waiting();
long long unix_now();
