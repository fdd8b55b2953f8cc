// The folders Claude Code worked in on this computer and inside the running WSL distributions,
// grouped into projects from their transcripts; the record of adopted projects; one project's
// details (asks, replies, git state, background workers); and `vxm project` and `vxm wsl`.
// Everything here only reads Claude Code's files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/sessions.h"
#include "agents/wsl.h"
#include "base/context.h"
#include "base/error.h"
#include "core/commands.h"

namespace vxm {

struct client;

/// One Claude config folder to scan.
struct cpSrc {
  std::string Dir;      ///< as this program opens it
  std::string In;       ///< as Claude Code sees it
  std::string Distro;   ///< empty on this computer
  std::string Account;  ///< "default" for ".claude", else the folder's last element
  wslHome home;         ///< the distribution's, empty on this computer
};

struct cpClaude {
  int64_t Pid = 0, Since = 0;
  std::string Prompt;
};

/// A background process a session started that runs now.
struct cpWorker {
  int64_t Pid = 0;
  std::string Kind;  ///< "driver" or "queued"
  std::string Where;
  int64_t Since = 0;
  std::string Command, From;
  std::vector<cpClaude> Claude;
};

struct cpProc {
  int64_t Pid = 0, Ppid = 0, Since = 0;
  std::string Args;
};

struct cpSession {
  std::string ID, Account, Where;
  int64_t Last = 0, Bytes = 0;
  std::string Running;
  int64_t Pid = 0;
  std::string Title, FirstAsk, LastAsk, LastSaid, ConfigDir;
  std::string path;  ///< the transcript as this program opens it
  cpSrc src;
};

struct cpProject {
  std::string Name, Path, PathIn, Distro;
  bool Exists = false, ClaudeDir = false, ClaudeMD = false, AgentsMD = false;
  std::string Branch, Origin;
  int64_t Last = 0;
  int64_t Running = 0;
  std::vector<cpSession> Sessions;
  std::vector<cpWorker> Workers;
  bool Adopted = false;
  std::string cwd;  ///< the work folder as the transcripts record it
};

nlohmann::ordered_json cpSessionJSON(const cpSession& s);
nlohmann::ordered_json cpProjectJSON(const cpProject& p);

// ---- the finder

/// The config folders to scan, in scan order; replaceable by tests.
extern std::function<std::vector<cpSrc>()> cpSourcesFn;
std::vector<cpSrc> cpSources();
/// Every project here, newest first.
std::vector<cpProject> cpScan();
/// A project's key: the path cleaned, "\" as "/" (paths compare exactly here).
std::string cpKey(const std::string& path);
std::string cpHostPath(const std::string& cwd, const cpSrc& src);
std::string cpBase(const std::string& path);
/// The work folder a transcript records, or empty.
std::string cpCwd(const std::string& transcript);
/// The same from a transcript's head and tail lines.
std::string cpCwdOf(const std::vector<std::string>& head, const std::vector<std::string>& tail);
/// A scratch or home folder rather than a real project.
bool cpHome(const cpProject& p);

// ---- the record of adopted projects

struct adoptedProject {
  std::string Name, Path, PathIn, Distro;
  int64_t At = 0;
  std::string Cloud;
};
std::string adoptedPath();
std::vector<adoptedProject> loadAdopted();
base::Error saveAdopted(const std::string& name, const std::string& path, const std::string& pathIn,
                        const std::string& distro, int64_t at, const std::string& cloud);
/// The Claude Code project-folder name of a folder: every byte but [A-Za-z0-9] as "-".
std::string cpFolderName(const std::string& folder);
struct adoptedSess {
  otherSession s;
  cpSrc src;
};
std::vector<adoptedSess> adoptedSessions();
/// The merge of adopted sessions into a list (already listed ids and beyond 300 left out).
void adoptedMergeFrom(std::vector<otherSession>& rows, std::vector<adoptedSess> adopted);
sessionPlace adoptedLocate(const std::string& sid);

// ---- details

void cpDetail(cpProject& p);
bool cpIsDir(const std::string& path);
bool cpIsFile(const std::string& path);
std::pair<std::string, std::string> cpGit(const std::string& folder);
std::string cpCutCreds(const std::string& url);
struct cpAskSet {
  std::string first, last, said;
};
cpAskSet cpAsks(const std::string& transcript);
cpAskSet cpAsksOf(const std::vector<std::string>& head, const std::vector<std::string>& tail);
/// One display line of at most n code points, secrets cut.
std::string cpLine(const std::string& text, size_t n);
std::vector<cpWorker> cpWorkers(const cpProject& p);
std::vector<std::string> cpBgCommands(const std::string& transcript);
std::vector<std::string> cpBgCommandsOf(const std::string& tail);
/// The script paths a shell command names (a leading "~/" or "$HOME/" taken off).
std::vector<std::string> cpScripts(const std::string& command);
std::string cpRunsScript(const std::string& args, const std::string& script);
std::string cpClaudePrompt(const std::string& args);
/// The processes of a distribution, or of this computer for an empty one; replaceable by tests.
extern std::function<std::vector<cpProc>(const std::string& distro)> cpPsFn;
std::vector<cpProc> cpPs(const std::string& distro);
std::vector<cpProc> cpPsParse(const std::string& out, int64_t now);
int64_t cpEtime(const std::string& text);

// ---- the commands

/// A folder as one word of a hint: in double quotes when it holds a blank, tab or quote.
std::string cpQuoted(const std::string& path);
std::string cpWhen(int64_t t);
std::string cpSize(int64_t bytes);
bool cpMatch(const cpProject& p, const std::vector<std::string>& words);
std::string cpAccounts(const cpProject& p);
base::Result<cpProject> cpPick(const std::string& text);
std::string cpPrint(const cpProject& p);

/// What the project commands need of the folders above: starting a session in a desktop tab
/// (`vxm xd start here`'s arguments). The program shell installs it at start.
struct projectLinks {
  std::function<base::Error(client&, const std::vector<std::string>&)> startHere;
};
void installProjectLinks(projectLinks l);

base::Error projectFindCmd(client& c, const std::vector<std::string>& args);
base::Error projectAdoptCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
base::Result<std::string> projectResume(client& c, const cpProject& p, const std::string& sid);
base::Result<std::string> projectToCloud(client& c, const base::Context& ctx, const cpProject& p,
                                         const std::string& repo);

/// Hands what a child writes to `fd` to `got` until it ends or the context does.
void drainFd(const base::Context& ctx, int fd, const std::function<void(std::string_view)>& got);

// ---- vxm wsl

struct wslVxm {
  std::string Distro, Path, Version;
  bool Claude = false;
};
std::vector<wslVxm> wslVxms();
base::Error wslCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// The shell command that downloads the installer and runs it only once it came whole.
std::string wslInstallScript(const std::string& address);
/// The first web address in a line that may be opened: http(s) on the service's own host.
std::string wslLoginAddress(const std::string& line, const std::string& service);

}  // namespace vxm
