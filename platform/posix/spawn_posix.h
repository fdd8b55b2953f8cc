// Internal to the POSIX layer: the part of starting a child that every spawn path shares.
#pragma once

#include <spawn.h>

#include "plat/proc.h"

namespace plat::detail {

/// Runs posix_spawn of `prog` with the options' arguments and environment on the prepared
/// file actions and attributes, destroys both, and fills `out`; returns 0 or an errno.
int spawnPrepared(const std::string& prog, const SpawnOptions& o, posix_spawn_file_actions_t* fa, posix_spawnattr_t* at,
                  Process& out);

}  // namespace plat::detail
