// The Claude Code programs running on this computer, as each one's own per-process file in
// the "sessions" folder of its config folder tells.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vxm {

/// One running Claude Code process.
struct claudeProc {
  int64_t Pid = 0;
  std::string Sid, Status, Kind, Cwd;
  std::string Distro;  ///< the WSL distribution it runs in; empty here
  std::string Name;
  int64_t Peer = 0;        ///< the version of the protocol it takes messages from its peers by; 0: none
  std::string Socket;      ///< its messaging socket
  std::string Cfg, CfgIn;  ///< the config folder its file lies in (and the same as it sees it)
};

/// The processes of one config folder whose process id `live` accepts.
std::vector<claudeProc> claudeProcsIn(const std::string& folder, const std::function<bool(int64_t)>& live);
/// Every running Claude Code process of this computer's config folders, each folder once.
std::vector<claudeProc> claudeLiveAll();
/// The first running process of the session that `skip` (when given) does not pass over.
std::optional<claudeProc> claudeLiveFor(const std::string& sid,
                                        const std::function<bool(const claudeProc&)>& skip = {});

}  // namespace vxm
