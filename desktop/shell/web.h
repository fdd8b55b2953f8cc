// The web view: its profile per account, captures and the forgotten profiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

int web_start(const char* account);
void desk_capture_done(int64_t id, const unsigned char* bytes, size_t n, const char* mime);
void plat_web_forget(const char* profile);
/// Deletes the forgotten profiles except `keep`; rewrites the list.
void desk_forget_clean(const char* keep);
std::string profile_dir_for(const char* account);
