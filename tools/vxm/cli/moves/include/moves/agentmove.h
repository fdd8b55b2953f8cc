// An agent session's move to another device: its work tree as git objects (a snapshot commit
// under a private ref and a bundle of what the other side may lack), its conversation as a
// plain tar of the agent program's state files, and the placement and install on the target.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/io.h"

namespace vxm {

/// Time limit of every git command of a move, and of the fetch from origin.
inline constexpr std::chrono::seconds kXdGitLimit{600}, kXdFetchLimit{900};
/// Untracked files: the largest one that travels and the most all of them may carry (inclusive).
inline constexpr int64_t kXdUntrackedFileMax = 52428800, kXdUntrackedTotalMax = 268435456;
/// The most the state files of one session may carry (inclusive).
inline constexpr int64_t kXdStateMax = 1073741824;
/// The snapshot ref of a session is this prefix and the session id.
inline constexpr std::string_view kXdRefPrefix = "refs/vexmoor/xd/";

/// The session's facts, the "agent" object of a lift manifest.
struct xdLiftInfo {
  std::string Provider, Sid, Cwd, Root, Rel, Head, Branch, Snap, Tree, First, Origin, Model, Mode;
  bool Running = false;
  std::vector<std::string> NotMoved;
  std::string From;
  /// Bytes of the bundle and the state archive, so the target can refuse before they travel.
  int64_t Size = 0;

  /// Keys in their order; "provider", "sid", "cwd" and "running" always, the rest when set.
  nlohmann::ordered_json json() const;
  /// A member of the wrong type is an error; a missing one is empty.
  static base::Result<xdLiftInfo> parse(const nlohmann::json& v);
};

/// Whether facts that came from another device are fit to act on: a session id of
/// [A-Za-z0-9._-] without "..", commit and tree ids of 40 or 64 lower-case hex, a branch name
/// git takes for a branch and not beginning with "-". "bad move manifest" otherwise.
base::Error xdCheckFacts(const xdLiftInfo& info);
/// A branch name git would take (the rules of `git check-ref-format --branch`), not beginning "-".
bool xdBranchOK(std::string_view name);
/// An origin the target may add as a remote: https://, ssh:// or user@host:path, never
/// beginning with "-".
bool xdOriginOK(std::string_view url);
/// An http(s) URL without its user information (a token often sits in the user name); an
/// ssh URL without its password only; anything else unchanged.
std::string xdOriginClean(const std::string& url);

/// What one program run gave: its trimmed standard output, and an error naming the program,
/// its first arguments, what failed and the start of its standard error.
struct xdRun {
  std::string out;
  base::Error err;
};
/// Runs the program with the arguments (never through a shell) in `dir`, its whole process
/// group killed at the limit; `extraEnv` ("NAME=value") wins over this process's variables.
xdRun runCmdTimeout(std::chrono::seconds limit, const std::string& dir, const std::vector<std::string>& extraEnv,
                    const std::string& program, const std::vector<std::string>& args);
/// git with the move's environment (no prompts, the fixed author) and the 600 s limit.
xdRun xdGit(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
            std::chrono::seconds limit = kXdGitLimit);

/// The lines of a command's output, without their line ends.
std::vector<std::string> xdOutLines(std::string_view text);
/// A byte count as a short text: "0 KB", "1.0 MB", "1.0 GB".
std::string xdHumanBytes(int64_t n);
/// The path with every link resolved; when that fails, the path cleaned lexically.
std::string xdRealPath(const std::string& path);

/// The untracked files that travel (by their paths under the folder) and the refused entries.
struct xdPlan {
  std::vector<std::string> files, refused;
  std::vector<std::string> kept;  ///< "PATH (WHY)": what the one judgement keeps on this computer
};
base::Result<xdPlan> xdUntrackedPlan(const std::string& dir, const std::vector<std::string>& extraEnv);

/// A snapshot of the work tree through a private index: the tree id, with `commit` also a
/// commit under the session's ref; the repository's own index and files are never changed.
struct xdSnap {
  std::string commit, tree;
  std::vector<std::string> refused, kept;
};
base::Result<xdSnap> xdSnapshot(const std::string& dir, const std::string& sid, bool commit);

/// Fills the repository facts of `info` (whose Sid and Cwd are set) and takes its snapshot. A
/// folder in no repository is no failure: nothing is filled.
base::Error xdRepoInfo(xdLiftInfo& info);
/// Writes "work.bundle" into `dir`, leaving out what origin's tracking refs already hold; its path.
base::Result<std::string> xdBundle(const xdLiftInfo& info, const std::string& dir);

/// One entry of "lifted.json": where a session's repository was when it left, and its tree.
struct xdLifted {
  std::string Path, Tree, To;
  int64_t At = 0;
};
/// "lifted.json" of the xd folder; empty when missing or damaged.
std::map<std::string, xdLifted> xdLiftedLoad();
/// Records one session's entry (the whole file replaced; failures are not reported).
void xdLiftedSave(const std::string& sid, const std::string& path, const std::string& tree, const std::string& to,
                  int64_t at);

/// The folder that now holds the session's work tree and the notes for the person.
struct xdPlaced {
  std::string dir;
  std::vector<std::string> notes;
};
/// Puts the snapshot of the bundle into a copy of the repository here: the session's old
/// folder, a listed checkout, the source's path, else a new one under "Vexmoor Lifted"; a
/// folder with other uncommitted work gets a side worktree instead.
base::Result<xdPlaced> xdPlaceRepo(const xdLiftInfo& info, const std::string& bundle);

/// One file of a session's state: its name under the provider root ("/" separators) and its path.
struct xdStateFile {
  std::string rel, full;
};
/// The session's state files under the provider root; the provider's own message when none.
base::Result<std::vector<xdStateFile>> xdStateFiles(const std::string& provider, const std::string& root,
                                                    const std::string& sid, const std::string& cwd);
/// Writes the files as a plain tar stream (regular entries only, mode 0600, whole seconds).
base::Error xdWriteStateTar(base::Writer& w, const std::vector<xdStateFile>& files);
/// The bytes with each recorded "cwd" of the old folder (or below it) made the new folder.
std::string xdRewriteCwd(std::string_view bytes, const std::string& oldDir, const std::string& newDir);
/// Installs the archive under `root` (made when missing), never writing outside it or the
/// folders its followed links lead to; the notes for the person.
struct xdInstalled {
  std::vector<std::string> notes;
  base::Error err;
};
xdInstalled xdInstallState(const xdLiftInfo& info, const std::string& archive, const std::string& root,
                           const std::string& newTop, const std::string& newDir);

}  // namespace vxm
