// The page bridge: which pages may send, the page script and the dispatch of messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

int desk_message_allowed(const char* source);
void desk_message(const char* json);
size_t desk_host_script(char* buf, size_t size);
const char* desk_webkit_shim();
void awake_set(int on);
void awake_post(long long id);
int desk_one_on();
void desk_one_set(int on);
/// Sets the switch for this process only (the self-test), leaving the file alone.
void desk_one_cache(int on);
/// The welcome page's HTML.
const char* desk_welcome_html();
