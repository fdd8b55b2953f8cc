// Child processes: start, wait, signal, and questions about other processes by pid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/fd.h"

namespace plat {

struct SpawnOptions {
  std::string program;                             ///< a path, or a bare name looked up on PATH
  std::optional<std::string> searchPath;           ///< the PATH a bare name is looked up on; none: ours
  std::vector<std::string> args;                   ///< arguments after the program name
  std::optional<std::vector<std::string>> env;     ///< NAME=VALUE list; none inherits ours
  std::string cwd;                                 ///< empty keeps ours
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;  ///< -1 inherits ours
  bool newProcessGroup = false;                    ///< own process group (the group can be killed whole)
  bool newSession = false;                         ///< own session (detached from our terminal)
  bool nullStdio = false;                          ///< standard handles on /dev/null (detached helpers)
  int parentDeathSignal = 0;                       ///< sent to the child when this process ends, not
                                                   ///< when the thread that started it does (0: none)
  /// Descriptors the child keeps: (ours, its number in the child). The child's numbers must
  /// be above 2 and above every one of ours in the list.
  std::vector<std::pair<int, int>> passFds;
};

struct Process {
  int pid = -1;
  Fd pidfd;  ///< readable once the process has exited
};

struct ExitStatus {
  int code = -1;   ///< exit code when it exited
  int signal = 0;  ///< the signal that ended it, 0 when it exited
};

/// Starts a child (`errNotFound` when the program cannot be found).
SysError startChild(const SpawnOptions& opts, Process& out);
/// Waits for the child to end and reaps it.
ExitStatus waitProcess(Process& p);
/// Non-blocking wait: true when the child ended (and was reaped).
bool tryWaitProcess(Process& p, ExitStatus& st);

/// The absolute path of an executable named `name` on PATH (or `name` itself when it holds a
/// "/" and is executable); empty when none.
std::string lookPath(const std::string& name);
/// The same on the given ":"-separated search path instead of ours.
std::string lookPathIn(const std::string& name, const std::string& searchPath);

/// Sends a signal to one process; errors are ignored.
void killPid(int pid, int sig);
/// Sends a signal to a process group; errors are ignored.
void killGroup(int pgid, int sig);
/// The process ids whose parent chain leads to `pid` (children first found, then theirs).
std::vector<int> descendants(int pid);

/// True when a process with this pid exists and is not a zombie.
bool pidRunning(long long pid);
/// The start time of a process (clock ticks since boot, /proc/PID/stat field 22); 0 when gone.
uint64_t processStartTime(long long pid);

/// The running executable's path as the kernel knows it; empty when unknown.
std::string executablePath();
/// Our process id.
int currentPid();
/// Makes this process non-dumpable: no core file, and other processes of this user cannot
/// attach to it or read its memory.
void setNonDumpable();
/// Our parent's process id.
int parentPid();
/// Puts /dev/null in place of our standard output and error (a pipe we answered on is let go).
void nullStdio();

/// Makes orphaned descendants reparent to this process instead of init (`on`), so whatever
/// leaves a child's process group or session can still be found and ended.
SysError setChildSubreaper(bool on);
/// Reaps every ended child that no start of this process made (what it adopted as a
/// subreaper: whatever their group or session); the children it started are left to their
/// waits. How many were reaped.
int reapAdopted();

/// Raises this process's soft limit of open descriptors to its hard limit (what a process may
/// do without privilege); the soft limit in force afterwards.
SysResult<uint64_t> raiseOpenFileLimit();

}  // namespace plat
