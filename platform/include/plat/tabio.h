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

/// For a pty host: arranges to hear that its window ends, either because the window asks
/// (`askWindowEnd`) or because the window's process (this one's parent) ended in any way.
/// True when the parent is already gone. Call once, before starting the child.
bool watchWindowEnd();
/// True once the window's end was heard (the wait of `pollReadable` ends early with it, or
/// within its time-out).
bool windowEndHeard();
/// Tells a pty host that its window ends (the signal `watchWindowEnd` listens for).
SysError askWindowEnd(int pid);
/// Tells a pty host that another window process (`windowPid`) now owns its tab: the host stops
/// ending its tree when its parent ends and ends it when that window ends instead (its own
/// parent's pid hands it back).
SysError askHandOver(int hostPid, int windowPid);
/// For a pty host: the window a hand-over named since the last call (0: none).
int handOverHeard();
/// Whether a descriptor is the master side of a pseudo terminal.
bool isPtyMaster(int fd);
/// The process a pidfd refers to (-1 when it is none, or the process is gone).
int pidOfPidfd(int fd);

/// Reaps every ended child without waiting; true when `pid` was one of them (its status in
/// `st`).
bool reapEnded(int pid, ExitStatus& st);

}  // namespace plat
