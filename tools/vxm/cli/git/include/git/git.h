// The person's own git and the service's git: the credential helper git runs for the
// service's git address, and the credential it keeps between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/tasks.h"
#include "core/commands.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"

namespace vxm {

struct client;
struct settings;
struct gitAcct;

/// The rows and usage texts of git-credential.
commandSet gitCommands();

/// The kept git credential ("git-credential.json" in the config folder).
struct gitCred {
  std::string Server;    ///< "server": the service address of the login it belongs to
  std::string Protocol;  ///< "protocol": as git names it (https)
  std::string Host;      ///< "host": host and port, as git writes it
  std::string Username;  ///< "username"
  std::string Password;  ///< "password": the git token (sealed for this user in the file)
  std::string GitBase;   ///< "git_base"
};

/// The kept credential of `server`: none when the file is missing, unreadable, of another
/// service or without a password.
std::optional<gitCred> loadGitCred(const client& c, const std::string& server);
/// Keeps the credential (the folder made 0700, the file 0600, the password sealed).
base::Error saveGitCred(const client& c, const gitCred& cred);
/// Asks the service for the account's git credential (once more after a 401).
base::Result<gitCred> fetchGitCred(client& c, const base::Context& ctx);
/// git's credential attributes: KEY=VALUE lines up to an empty line or the end of input.
std::map<std::string, std::string> readCredAttrs(const base::Context& ctx, base::Reader& in);
// ---- git-setup

/// Where this login's lasting git settings go: "--global", or "--file" and the login's own
/// "gitconfig" when its config folder is not the default one (`file` is then that path).
struct gitScope {
  std::vector<std::string> args;
  std::string file;
};
gitScope gitConfigScope(const settings& s);
/// `vxm git-setup`: the credential helper for the service's git address, the "vxm:" rule and,
/// for a login of its own folder, the person's identity; its notes on the client's stdout.
base::Error gitSetup(client& c, const base::Context& ctx);

// ---- vxm git

/// `vxm git save|push|env|sync|ARGS...`.
base::Error gitCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// Whether the words after `vxm git push` are save options (and at most one existing folder).
bool gitSaveArgs(const std::vector<std::string>& args);
/// A repository name made of the text: runs of other characters than letters, digits, ".",
/// "_" and "-" become one "-", "-" and "." trimmed from both ends, at most 60 bytes.
std::string gitRepoSlug(std::string_view text);
/// The address with a "vxm:" form written out on the account's base and user.
std::string gitExpandVxm(const std::string& address, const gitAcct& a);
/// The commits a save's push sent that the service did not have.
struct sentCommits {
  std::vector<std::string> ids;  ///< full ids, newest first
  std::string base;              ///< the newest commit the service has below them; empty for a new history
};
/// What the saved commit changed, for whoever asked (an agent included): from "log -1",
/// "show --shortstat" and "show -U0" run through `git`; `committed` tells whether a commit was made.
/// When the push sent more than that commit, each sent commit is named and the changes are those
/// of them all together (from "diff" against `sent.base`).
std::string gitSavedChanges(const std::function<std::string(const std::vector<std::string>&)>& git, bool committed,
                            const sentCommits& sent = {});

// ---- bringing a folder into a project

/// What bringing a folder gave.
struct bringResult {
  int64_t Files = 0;   ///< "files"
  std::string Path;    ///< "path": OWNER/PROJECT/SUBDIR/
  std::string Commit;  ///< "commit": empty when nothing was committed
  bool Same = false;   ///< "same": the project already held exactly this folder there
};
/// The options of `gitSaveInto`.
struct bringOpts {
  const gitAcct* acct = nullptr;
  std::string into;     ///< OWNER/PROJECT[/SUBDIR]
  std::string message;  ///< empty: "Bring NAME into SUBDIR/ (TIME)"
  std::function<void(const std::string&)> progress;
};
/// The target OWNER/PROJECT[/SUBDIR] as a whole matches the target pattern.
bool bringTargetOK(std::string_view target);
/// The twelve default ignore lines, each ending with a line feed.
extern const std::string_view bringIgnoreDefaults;
/// Puts the folder into the project's repository as one commit on its default branch, through
/// a temporary bare repository with two index files; the person's folder is not touched.
base::Result<bringResult> gitSaveInto(const base::Context& ctx, const std::string& git,
                                      const std::vector<std::string>& env, const std::string& folder,
                                      const bringOpts& o);
/// What git's output says happened, read from its ref status lines (" ! [rejected] ... (fetch
/// first)"), the service's "remote:" lines and git's own "fatal:"/"error:" lines, never from the
/// object ids or the places git quotes.
enum class gitVerdict { other, raced, noWrite, noProject, unreachable };
gitVerdict gitVerdictOf(const std::string& out);
/// git's output as one sentence for the person (no write, no project, unreachable, a push that
/// lost its race, or git's line).
base::Error bringGitErr(const std::string& out, const std::string& project);
/// The first line of the text, white space trimmed from both ends, cut to at most 200 bytes at a
/// code point.
std::string firstLine(std::string_view text);
/// The path of git on the search path, and whether it was found.
std::pair<std::string, bool> gitUsable();

/// One ignore rule of a ".gitignore" (or the defaults).
struct bringIgnore {
  std::string base;  ///< the folder it came from, relative, "/" between names; empty at the top
  std::string pattern;
  bool neg = false;      ///< "!": a match keeps the path
  bool dirOnly = false;  ///< trailing "/": folders only
  bool anchor = false;   ///< holds a "/": matched against the path below `base`
};
std::vector<bringIgnore> parseBringIgnore(const std::string& base, std::string_view text);
/// Whether the rules (the last matching one wins) ignore the relative path.
bool bringIgnored(const std::vector<bringIgnore>& rules, std::string_view rel, bool isDir);
/// One file of the upload.
struct bringFile {
  std::string Path;     ///< "path": relative, "/" between names
  std::string Content;  ///< "content": the whole file (standard base64 in JSON)
  bool Exec = false;    ///< "exec"
};
/// The folder to bring, absolute and clean: "%s is not a folder" when it is none (or its name
/// holds a NUL), "%s is a whole home or disk: pick the folder with the code" for the home folder
/// or a disk's root, also when reached through a link.
base::Result<std::string> bringFolderOf(const std::string& folder);
/// The "too big" signal of `readBringFolder`.
extern const base::Error errBringTooBig;
/// The limits of one walk; `read` false counts names and sizes only.
struct bringLimits {
  int64_t files = 5000;
  int64_t bytes = int64_t(48) << 20;
  bool read = true;
  /// Receives the paths left out and worth naming, with why, when given: credential files,
  /// ".git" folders spelt otherwise than ".git" (a folder's path ends in "/"), and links that
  /// lead out of the folder.
  std::vector<keptFile>* leftOut = nullptr;
  /// The judgement of the run the walk is part of; without it the walk makes its own.
  judgement* judged = nullptr;
};
/// The files that go, their total size, and `errBringTooBig` past the limits (the walk stops
/// there). Links, specials, ".git" in any case, ignored names and credential files are left out.
std::tuple<std::vector<bringFile>, int64_t, base::Error> readBringFolder(const std::string& folder,
                                                                         const bringLimits& lim = {});
/// Sends the folder's files to the service, which puts them into the project.
base::Result<bringResult> bringUpload(client& c, const base::Context& ctx, const std::string& folder,
                                      const std::string& target,
                                      const std::function<void(const std::string&)>& progress);
/// A byte count in words ("%d bytes", "%d KB", "%.1f MB").
std::string bringSize(int64_t n);
/// The lines that name what a bring (or a publish) left out, one a file with why, each after
/// `lead` and ending in a line feed: "Left out, not sent: PATH (WHY)".
std::string bringLeftOutLines(const std::vector<keptFile>& kept, std::string_view lead = "Left out, not sent: ");

// ---- attaching repositories to projects

/// `vxm project attach|detach OWNER/NAME --to OWNER/PROJECT`: the service's text answer printed.
base::Error projectLinkCmd(client& c, const base::Context& ctx, const std::string& sub,
                           const std::vector<std::string>& words);

// ---- kept-running servers

/// Whether the text is a server name: 1 to 40 of a-z, 0-9 and "-", not starting or ending with "-".
bool serverNameOK(std::string_view name);
/// `vxm server keep NAME on|off [--json]`.
base::Error serverCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// Its help text.
extern const std::string_view kServerHelp;

// ---- pages

/// `vxm pages ls|publish|promote|unpublish|rm|trash|restore`.
base::Error pagesCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// Its usage text.
extern const std::string_view kPagesHelp;
/// The file set of a path the person names: a folder through `pubDir`, a ".tar" through
/// `pubTar`, any other file through `pubSingle`; no working-folder or credential rule applies.
base::Result<pubFiles> pubCollect(client& c, const std::string& path);

// ---- releases

/// `vxm release ls|view|create|upload|publish|download|rm|rm-file`.
base::Error releaseCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// Its usage text.
extern const std::string_view kReleaseHelp;

// ---- the credential relay of the chat commands

/// Whether a relayed request may be answered: its last "protocol" is https and its last "host"
/// (lower-cased) one of the served code hosts, and it holds no "url" line.
bool hxGitCredOK(std::string_view request);
/// The host of the request's last "host" line, lower-cased (empty without one).
std::string hxGitCredHost(std::string_view request);
/// The starter's own login, which answers for the service's git.
struct hxGitCredOwn {
  std::mutex mu;
  std::unique_ptr<client> c;
};
/// The relay of one chat command, over a private socket: answers git's credential requests for
/// the service's own git from the starter's login (a contained command cannot see it), and with
/// VXM_GITCRED_TEST those for public code hosts from the person's own git.
class hxGitCred {
 public:
  ~hxGitCred();
  /// The environment with the socket and the relay helper (numbered after its count).
  std::vector<std::string> apply(std::vector<std::string> env) const;
  /// Closes the listener and deletes the socket and its folder, once.
  void close();
  const std::string& sock() const { return sock_; }

 private:
  friend std::unique_ptr<hxGitCred> hxGitCredStart(const base::Context& ctx, std::unique_ptr<client> own);
  std::string dir_;  ///< the relay's own folder, shown to its one command alone
  std::string sock_;
  bool codeHosts_ = false;
  int fd_ = -1;
  std::once_flag once_;
  std::unique_ptr<base::TaskGroup> tasks_;
};
/// A relay when there is something to answer (`own`, a copy of the starter's client, or
/// VXM_GITCRED_TEST exactly "1") and the socket can be made; else none. With code hosts the
/// environment's helpers give way to the relay's; with only `own`, git's helpers stay and
/// `vxm git-credential` inside the sandbox asks the relay.
std::unique_ptr<hxGitCred> hxGitCredStart(const base::Context& ctx, std::unique_ptr<client> own);
/// The environment with the relay's entries; unchanged for none.
std::vector<std::string> hxGitCredApply(const hxGitCred* r, std::vector<std::string> env);
/// The hidden role "__git-cred-relay": git's helper that forwards a request to the relay. Always 0.
int gitCredRelayMain(const std::vector<std::string>& args);
/// Installs the host tools' relay for the service's git (`installHostGitRelay`).
void installToolsGitRelay();
/// Sends one credential request to a relay's socket: its answer, empty when none came.
std::string gitCredAsk(const std::string& sock, const std::string& request);
/// The answer `vxm git-credential get` gives a request (git's lines) for the client's own git:
/// "username=" and "password=" lines, or empty for another address or when none can be had.
std::string gitCredAnswer(client& c, const base::Context& ctx, const std::string& request);
/// How a relayed request is answered (replaceable by tests): `git credential fill`.
extern std::function<std::string(const base::Context&, const std::string&)> gitCredFill;

/// `vxm git-credential get|store|erase`: git's request on the client's stdin, the answer on its
/// stdout, notes on its stderr.
base::Error gitCredential(client& c, const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace vxm
