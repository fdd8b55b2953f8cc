// Signals as values: a watcher reads them from a queue instead of acting in a handler.
#pragma once

#include <string>
#include <string_view>

namespace plat {

/// Ignores SIGPIPE for the process: a closed pipe or socket becomes a write error.
void ignoreSigpipe();

/// Installs handlers for SIGINT, SIGTERM and SIGHUP that only queue the signal number; the
/// returned descriptor yields one byte per signal. Call once.
int watchTerminationSignals();
/// Numbers of the watched signals.
extern const int sigInt, sigTerm, sigHup;
/// SIGKILL, for ending a child that does not stop when asked.
extern const int sigKill;

/// Installs a handler for SIGWINCH (the terminal changed its size) that only queues a byte;
/// the returned descriptor, non-blocking, yields one byte per signal. Later calls return the
/// same descriptor; -1 when it cannot be made.
int watchResizeSignal();

/// Keeps what a crash must undo on a terminal the program took over: the modes of `inFd` as
/// they are now, and `endSeq` (at most 128 bytes) to write to `outFd`. The fatal-signal handler
/// then writes the sequence and puts the modes back before its report.
void keepCrashTerminal(int inFd, int outFd, std::string_view endSeq);
/// The terminal was given back: a crash leaves it alone.
void forgetCrashTerminal();

/// Arms the fatal-signal handler: on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT it writes a
/// short report (the signal and a stack listing) to stderr and to `fd` when it is >= 0, then
/// ends the process as the signal would. The descriptor is kept open for the process's life.
void armCrashReport(int fd);

/// A process group that ends with this process, however it ends. When a signal that would end
/// this process comes (SIGTERM, SIGINT, SIGHUP, SIGQUIT, or a crash while no other handler
/// holds it), every guarded group gets SIGKILL first; and a keeper process, which joins the
/// group where it can (not a group leading a session of its own), kills the group when this
/// process is gone, also when it was killed outright. The first call installs the handlers.
/// The keeper's pid (0 when none could start): a child subreaper adopts it.
int guardGroup(int pgid);
/// Kills a guarded group (its keeper too) and forgets it.
void endGroup(int pgid);
/// The group's leader was reaped. What it left running in its group stays guarded (the keeper,
/// a member, keeps the group's number from going to another process) and ends with this
/// process; the keepers of groups that hold nothing else any more are ended in batches, and by
/// `endIdleKeepers`.
void unguardGroup(int pgid);
/// Ends now the keepers of reaped groups that hold nothing else any more.
void endIdleKeepers();

}  // namespace plat
