// The tabs model export and the Chrome tabs bridge (inert here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

size_t desk_tabs_swap_model(char* out, size_t size);
void desk_tabs_swap_apply(const char* model, const char* views);
void swap_apply_model(const char* model, const char* views);
int desk_tabs_chrome_ok();
/// An agent command of the browser bridge; the answer is one JSON object.
std::string agent_op(const char* request);
int desk_tabs_selftest(char* buffer, size_t size);
