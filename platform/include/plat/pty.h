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

/// Sets the terminal's size; the kernel sends SIGWINCH to its foreground group.
SysError resizePty(int masterFd, int cols, int rows);

}  // namespace plat
