// What this build has of the neighbouring subsystems (updates, remote control, panes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deskjson.h"
#include "deskshell/desk.h"

// Declares the calls through which the shell reaches updates, live swaps, their self-tests and the
// report of an ended pane. They take plain numbers, C strings and buffers with a size, so callers
// need no types of those subsystems.
const char* desk_update_off();
const char* desk_update_version();
void desk_update_now(int now, int alerts, const char* id);
int desk_update_boot();
void desk_update_menu();
void desk_update_ready();
void desk_update_page_ready();
size_t desk_update_now_state(char* buf, size_t size);
void desk_update_apply();
void desk_term_exited(long long tid);
int desk_edu_selftest(char* buffer, size_t size);
int desk_swap_selftest(char* buffer, size_t size);
int desk_autoswap_selftest(char* buffer, size_t size);
size_t desk_autoswap_status(char* buf, size_t size);
int desk_hotswap_request(const char* target, const char* unused, char* buf, size_t size);
const char* desk_build_id();
