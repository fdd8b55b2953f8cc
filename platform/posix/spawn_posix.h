// Internal to the POSIX layer: the part of starting a child that every spawn path shares.
#pragma once

#include <spawn.h>

#include <functional>
#include <shared_mutex>

#include "plat/proc.h"
#include "plat/pty.h"

namespace plat::detail {

/// The program's path: `o.program` looked up on the options' search path, else on ours.
std::string programPath(const SpawnOptions& o);

/// Starts the program on a new pseudo terminal (see `spawnPty`); when `keepFd` is not -1 it is
/// open in the program as descriptor `keepAs` as well. Returns 0 or an errno.
int spawnOnPty(const SpawnOptions& o, int cols, int rows, int keepFd, int keepAs, PtyProcess& out);

/// Runs posix_spawn of `prog` with the options' arguments and environment on the prepared
/// file actions and attributes, destroys both, and fills `out`; returns 0 or an errno.
int spawnPrepared(const std::string& prog, const SpawnOptions& o, posix_spawn_file_actions_t* fa, posix_spawnattr_t* at,
                  Process& out);

/// Held shared by every start from before its fork to `noteStarted`, and whole by the reaping
/// of adopted children: a child of ours that ends at once is never taken for one adopted.
std::shared_mutex& startsMu();
/// A child this process started and will wait for itself.
void noteStarted(int pid);
/// That child was reaped by its waiter.
void noteReaped(int pid);

/// Runs `job` on the one thread of the process that starts children with a parent-death
/// signal, and gives its result. The kernel sends that signal when the thread that started the
/// child ends, and this thread lives as long as the process.
int onSpawnThread(const std::function<int()>& job);

}  // namespace plat::detail
