// Claude Code processes running on this computer, found through the session files each one
// keeps in its config folder, and ending one of them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vxm {

/// One running Claude Code process, as its session file names it.
struct claudeProc {
  int pid = 0;
  std::string sessionId, status, kind, cwd, name;
  std::string cfg;   ///< the config folder whose "sessions" folder named it
  std::string file;  ///< that session file
};

/// The first live process on that session id that `skip` (when given) does not skip.
std::optional<claudeProc> claudeLiveFor(const std::string& sid,
                                        const std::function<bool(const claudeProc&)>& skip = {});
/// Asks the process to end (SIGTERM through a pidfd, so a reused pid is never hit) and waits
/// on the pidfd up to `wait`; true once it has ended and its session has no live process.
bool claudeStop(const claudeProc& p, std::chrono::milliseconds wait = std::chrono::seconds(6));
/// Whether `pid` is `ancestor` or descends from it (at most 32 steps up).
bool pidDescends(int pid, int ancestor);

}  // namespace vxm
