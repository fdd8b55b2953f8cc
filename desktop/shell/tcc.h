// Permission cards and the tray's path rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct tcc_event {
  int32_t kind;  ///< 0 nothing, 1 an access request, 2 a decision line
  int32_t preflight;
  int32_t auth;  ///< -1 none, 0 refused, 1 not decided, 2 allowed
  int32_t target_pid;
  int32_t indirect_pid;
  char target_id[160];
  char target_path[600];
};
int desk_tcc_parse(const char* line, tcc_event* out);
int tcc_val(const char* line, const char* name, char* out, size_t size);
int tcc_pid(const char* line, const char* name);
size_t url_path(const char* url, char* out);
void desk_app_name(const char* path, char* out, size_t size);
void desk_tcc_card(int prompt, const char* asker, const char* target, char* id, size_t id_size, char* title,
                   size_t title_size, char* button, size_t button_size, char* body, size_t body_size);
/// 1 when a stored notification-area path denotes this executable.
int desk_tray_path_match(const char* stored, const char* exe);
