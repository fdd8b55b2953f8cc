// The Claude Code processes running now, here and inside the running WSL distributions, read
// from the file each one keeps in its config folder's "sessions" folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vxm {

/// One running Claude Code process.
struct claudeProc {
  int64_t Pid = 0;
  std::string Sid, Status, Kind, Cwd;
  std::string Distro;  ///< the WSL distribution it runs in; empty here
  std::string Name;
  int64_t Peer = 0;
  std::string Socket;
  std::string Cfg;    ///< the config folder its file was found in, as this computer sees it
  std::string CfgIn;  ///< the same folder as the process sees it
};

/// The processes of one config folder whose id passes `live`, in file name order.
std::vector<claudeProc> claudeProcsIn(const std::string& folder, const std::function<bool(int64_t)>& live);
/// The ids of the Claude Code processes alive in a distribution (one probe per 5 s).
std::set<int64_t> wslAlive(const std::string& distro);
/// Every running Claude Code process: here first, then in each running distribution.
std::vector<claudeProc> claudeLiveAll();
/// The first running process of the session that `skip` (when given) does not pass over.
std::optional<claudeProc> claudeLiveFor(const std::string& sid,
                                        const std::function<bool(const claudeProc&)>& skip = nullptr);

/// Asks the process to end and waits up to `wait`; true once it has ended and its session has
/// no live process. Here the SIGTERM goes through a pidfd, so a reused pid is never hit; a
/// process inside WSL is reached only through its distribution's launcher (which checks there
/// that the number is still that Claude Code), never by its number on this computer, and
/// without a launcher it is not stopped.
bool claudeStop(const claudeProc& p, std::chrono::milliseconds wait = std::chrono::seconds(6));
/// Whether `pid` is `ancestor` or descends from it (at most 32 steps up).
bool pidDescends(int64_t pid, int64_t ancestor);

}  // namespace vxm
