// Child processes without console windows, jobs in their own process group, liveness and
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

/// Creation attributes of a child, in the terms the rest of the program speaks: flags for a
/// new process group or a detached child, and whether a console window would be hidden.
/// Console windows do not exist here, so CREATE_NO_WINDOW and hideWindow only record intent.
struct procAttrs {
  uint32_t creationFlags = 0;
  bool hideWindow = false;
};
inline constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;
inline constexpr uint32_t CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr uint32_t DETACHED_PROCESS = 0x00000008;

/// A child process before and after it starts.
struct command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  ///< none inherits ours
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
/// Hides the child's console window unless this process has one.
void quietProc(command& cmd);
/// True when this process owns a console window: a standard handle is a terminal.
bool ownConsoleWindow();
/// Gives the command fresh attributes: no window, a new process group, nothing else.
void jobProc(command& cmd);
/// Ends a started command's whole process tree; outcome not reported.
void jobKill(command& cmd);
/// True when a process with this id runs.
bool processAlive(long long pid);
/// Terminates a process by id; silently nothing when it cannot be.
void forceStop(long long pid);
/// `base` without the entries whose names are set, then the entries (names compare exactly).
std::vector<std::string> envSet(const std::vector<std::string>& base, const std::vector<std::string>& entries);
/// Moves a file or folder to the trash: (handled, error).
std::pair<bool, base::Error> recycleBin(const std::string& path);

}  // namespace vxm
