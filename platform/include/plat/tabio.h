// What a terminal tab's program needs beyond a plain start: a program on a pseudo terminal
// that keeps one more descriptor (the pipe its exit code is reported on), pipe buffers of a
// chosen size, and waiting to write without blocking the writer's owner.
#pragma once

#include "plat/pty.h"

namespace plat {

/// The descriptor number at which a program started by `spawnPtyKeeping` finds `keepFd`.
inline constexpr int keptFd = 3;

/// Like `spawnPty`, and `keepFd` is open in the program as descriptor `keptFd` (not
/// close-on-exec there).
SysError spawnPtyKeeping(const SpawnOptions& opts, int cols, int rows, int keepFd, PtyProcess& out);

/// Marks a descriptor close-on-exec (the kept descriptor, once its program holds it).
void setCloseOnExec(int fd);

/// Asks for a pipe buffer of `bytes`; the system may give less. Returns the size in force.
SysResult<int> setPipeSize(int fd, int bytes);

/// Waits until `fd` takes writes (`Wake::ready`), `stopFd` is readable (`Wake::stopped`) or
/// the time runs out (`Wake::timeout`, never with -1 ms).
SysResult<Wake> waitWritable(int fd, int stopFd, int timeoutMs);

/// Ignores hang-up, interrupt, quit and termination signals: a parent that must outlive its
/// terminal to report its child's end. Children started by `spawn` get the defaults back.
void ignoreStopSignals();

}  // namespace plat
