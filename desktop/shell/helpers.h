// The link to `vxm`: where it is, its children's environment and its two questions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The vxm this app runs: VEXMOOR_VXM, the one beside the app, or the installed one; empty
/// when none is found.
std::string find_vxm();
/// The environment block for vxm children of one account: NAME=VALUE entries, each ended by
/// a NUL, and an empty entry at the end.
std::string env_block_for(const char* config_dir, const char* account);
int desk_vxm_who(const char* config_dir, char* out, size_t out_size);

int desk_vxm_login(const char* config_dir, const char* account, const char* mode, char* out, size_t out_size);
