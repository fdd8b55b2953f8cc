// Child processes started quietly, jobs in their own process group, liveness and
// termination by pid, child environments, and the trash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plat/proc.h"

namespace vxm {

/// What starting a child does beyond a plain fork and exec, as bits of `procAttrs`.
enum spawnFlag : uint32_t {
  /// The child leads a process group of its own (setpgid), so its whole job can be ended at once.
  spawnNewGroup = 1u << 0,
  /// The child starts a session of its own (setsid) with no controlling terminal; when the
  /// caller gives none of its standard handles, all three are /dev/null.
  spawnDetached = 1u << 1,
  /// The child is to show no window. Console programs get no window of their own here, so the
  /// spawn changes nothing for it; it marks the children started quietly.
  spawnQuiet = 1u << 2,
  /// The child is killed when the thread that started it ends (a runner's job must not
  /// outlive a killed runner).
  spawnParentDeath = 1u << 3,
};

/// How a child is to be started; absent on a command means a plain start.
struct procAttrs {
  uint32_t creationFlags = 0;  ///< spawnFlag bits
};

/// A child process before and after it starts.
struct command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  ///< none: the run's environment (`runEnvironment`)
  std::string dir;
  std::optional<procAttrs> attrs;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;  ///< -1 inherits ours
  std::optional<base::Context> ctx;                ///< kills the child when it ends first
  plat::Process proc;
  bool started = false;

  /// Starts the child.
  base::Error start();
  /// Waits for it: its exit code (128+signal when a signal ended it), or an error when it was
  /// never started or the context ended first (the child is then killed).
  base::Result<int> wait();
  /// start then wait.
  base::Result<int> run();
  /// Runs with stdout captured; the exit code and what it printed.
  base::Result<std::pair<int, std::string>> output();
};

/// A command for the program and arguments that shows no console window.
command quietCommand(std::string program, std::vector<std::string> args);
/// The same, killed when the context ends before the child exits.
command quietCommandContext(const base::Context& ctx, std::string program, std::vector<std::string> args);
/// Marks the child quiet unless this process has a terminal to share or the child is detached.
void quietProc(command& cmd);
/// True when this process owns a console window: a standard handle is a terminal.
bool ownConsoleWindow();
/// Gives the command fresh attributes: quiet, in a new process group, nothing else.
void jobProc(command& cmd);
/// Ends a started command's whole process tree; outcome not reported.
void jobKill(command& cmd);
/// True when a process with this id runs.
bool processAlive(long long pid);
/// Terminates a process by id; silently nothing when it cannot be.
void forceStop(long long pid);
/// `base` without the entries whose names are set, then the entries (names compare exactly).
std::vector<std::string> envSet(const std::vector<std::string>& base, const std::vector<std::string>& entries);
/// POSIX shell quoting: a word of letters, digits and "/._-+:@" stays as it is; anything else,
/// the empty word among it, is single-quoted, each quote inside written as '\''.
std::string shQuote(const std::string& word);
/// The running executable with links resolved; the unresolved path when resolving fails;
/// "vxm" when the path cannot be had at all.
std::string vxmExe();
/// Moves a file or folder to the trash: (handled, error).
std::pair<bool, base::Error> recycleBin(const std::string& path);

}  // namespace vxm
