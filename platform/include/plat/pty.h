// Pseudo terminals: a program started on a terminal of its own, and the master side that
// writes its keys, reads its screen bytes and sets its size.
#pragma once

#include "plat/fd.h"
#include "plat/proc.h"

namespace plat {

/// Opens a new pseudo terminal pair of `cols`×`rows`; both ends close-on-exec.
SysError openPty(int cols, int rows, Fd& master, Fd& slave);

/// A program running on a pseudo terminal, and the master side of that terminal.
struct PtyProcess {
  Process proc;
  Fd master;  ///< reads give the program's output; `errIO` once every slave handle is closed
};

/// Starts a program on a new pseudo terminal of `cols`×`rows`: it leads a new session whose
/// controlling terminal is the pty, with all three standard handles on it. `opts.stdinFd`,
/// `stdoutFd`, `stderrFd`, `newSession`, `newProcessGroup` and `nullStdio` are ignored.
/// `errNotFound` when the program cannot be found.
SysError spawnPty(const SpawnOptions& opts, int cols, int rows, PtyProcess& out);

/// What a tab's program gets beyond `spawnPty`.
struct PtyExtras {
  int cgroupFd = -1;          ///< a cgroup folder it starts inside (from its first instruction on), or -1
  int parentDeathSignal = 0;  ///< sent to it when this process ends (0: none)
};

/// `spawnPty` with extras. The parent-death signal comes when this process ends, not when the
/// thread that asked ends: the start runs on one thread that lives as long as the process.
/// When the system refuses to make the process at all (a cgroup it will not start it in, for
/// one), `refused` is set; errors of the program's own start (not found, not executable, its
/// folder) leave it false. Nothing runs after an error.
SysError spawnPtyWith(const SpawnOptions& opts, int cols, int rows, const PtyExtras& extras, PtyProcess& out,
                      bool* refused = nullptr);

/// Sets the terminal's size; the kernel sends SIGWINCH to its foreground group.
SysError resizePty(int masterFd, int cols, int rows);

}  // namespace plat
