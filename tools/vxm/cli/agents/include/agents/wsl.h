// Agent programs and their sessions inside the running WSL distributions, and the command line
// that starts a program inside one.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agents/providers.h"
#include "agents/sessions.h"

namespace vxm {

/// One running distribution: its name, its home folder as a Windows network path and inside Linux.
struct wslHome {
  std::string Distro;
  std::string Unc;
  std::string Home;
};

/// A program found inside a distribution; all empty when not found.
struct wslInstall {
  std::string distro, unc, home, path;  ///< path: inside Linux
  bool found() const { return !path.empty(); }
};

/// How long one short question to the launcher may take: it may have to wake a distribution,
/// and on a busy computer even a small script there takes seconds.
inline constexpr std::chrono::seconds kWslRunLimit{20};

/// The launcher's output as text: UTF-16LE when a third of its bytes are zero, else as it is.
std::string wslDecode(const std::string& b);
/// The accepted distribution names of a `-l` listing, in order.
std::vector<std::string> wslDistroNames(const std::string& text);
/// The running distributions (cached for 60 s); none with VEXMOOR_NO_WSL set.
std::vector<wslHome> wslHomes();
/// The program in the distribution's per-user and then system program folders.
wslInstall wslFindHome(const std::string& distro, const std::string& unc, const std::string& home,
                       const std::string& name);
/// The same in the running distribution of that name.
wslInstall wslFindIn(const std::string& distro, const std::string& name);
/// The same in the first running distribution that has the program.
wslInstall wslFind(const std::string& name);
/// True when one of the row's login files exists in the distribution's home folder.
bool wslSignedIn(const provider& row, const std::string& unc);
/// The WSL install to use instead of the one here, or none.
wslInstall wslPick(const provider& row);
/// Makes a detection report the WSL install when wslPick chooses one.
void wslDetect(const provider& row, providerState& state);
/// The Claude and Codex sessions inside every running distribution.
std::vector<otherSession> wslSessions();
/// The launcher's command line that runs `program` with `args` in the distribution's login shell.
std::vector<std::string> wslArgv(const std::string& distro, const std::string& program, const std::string& folder,
                                 const std::vector<std::string>& args);
/// The local path a network path of a distribution's file stands for (empty when none).
std::string wslLocal(const std::string& unc);

/// One Claude config folder of a distribution, as a network path and inside Linux.
struct wslClaudeFolder {
  std::string Unc, Linux;
};
/// ".claude" in the distribution's home, then every folder of ".claude-accounts" in name order.
std::vector<wslClaudeFolder> wslClaudeFolders(const wslHome& home);

/// Where a conversation lives: on this computer (`distro` empty) or inside a distribution.
struct sessionPlace {
  bool found = false;
  std::string distro;
  std::string cfg;  ///< the Claude config folder: empty for the default sign-in, a Linux path inside WSL
  std::string cwd;  ///< the conversation's work folder, when known
  std::string transcript;
};
/// A Claude conversation in the Claude folders of the running distributions. A folder that is
/// `wanted` (a Linux path) wins over a match found earlier elsewhere; the config folder is
/// named when it is a distribution's extra sign-in or the wanted one.
sessionPlace wslLocate(const std::string& sid, const std::string& wanted);
/// A Claude or Codex conversation inside WSL: first in each distribution's default folders,
/// then (Claude) in every sign-in folder there through `wslLocate`.
sessionPlace wslLocateSession(const std::string& provider, const std::string& sid);
/// The first running distribution that holds both the program and the folder (a Linux path).
wslInstall wslFindWith(const std::string& name, const std::string& folder);

}  // namespace vxm
