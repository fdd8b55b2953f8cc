// Terminal panes: the page's requests and each pane's environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deskjson.h"

void desk_term_open(const nlohmann::json& msg);
/// The configuration folder of pane `tid`, made with its "kid.json"; empty when the pane gets
/// none (signed out, on the welcome page, or no id).
std::string desk_term_kid(int tid);
/// Tells the desk host the process id of a signed-in pane `tid` once it started.
void desk_term_kid_pid(long long tid, int pid);
/// The environment block of a pane's process (NAME=VALUE\0...\0\0).
std::string pane_env(const char* dir, const char* config, const char* url);
int desk_look_number();

/// A session id as pages send it: letters, digits, "_" and "-", shorter than 40 bytes.
int sid_ok(const char* s);
