// Contained commands and the folder labels they rest on. A contained command runs through
// `vxm __contain`, which shuts itself into the sandbox (its own user, mount, PID and IPC
// namespaces, /dev and session keyring, the home folders laid over with empty ones that show
// only its work and the tool places, Landlock allowing writes only in open-labelled folders,
// the agent's temporary folder and a few devices) and then starts the command.
// Labels live in a registry file in the config folder, which contained commands cannot see.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/procs.h"

namespace vxm {

// ---- rewriting a command to run contained

/// The contained argument list: the own executable, "__contain", "--", then `argv` unchanged.
/// Errors: "nothing to run" for an empty list; a refusal when the own executable is unknown.
base::Result<std::vector<std::string>> containArgv(const std::vector<std::string>& argv);
/// Rewrites a not yet started command to run through the helper; its folder and streams stay.
/// A command without an environment of its own gets a copy of ours. On error it is unchanged.
base::Error containWrap(command& cmd);
/// `containWrap`, then the entries of `containEnv(share)` appended. A share's command is
/// refused when its temporary folder cannot be had.
base::Error containCmd(command& cmd, const std::string& share = "");
/// What `containCmd` appends, for callers that build an environment themselves:
/// "VXM_AGENT_CONTEXT=1", "TMPDIR=" and "VXM_CONTAIN_TMP=" the circle's temporary folder (the
/// agent temporary folder for the person's own commands, `containShareTmp(share)` for a share
/// of this computer with another person), "VXM_CONTAIN_LOGINS=" the agent sign-ins this process
/// knows of (`containAgentLogins`, ":"-separated), "VXM_CONTAIN_HOMES=" the home folders
/// whose secret places are hidden (`containHomes`) and "VXM_CONTAIN_CIRCLES=" the folder that
/// holds the circles' temporary folders (covered for every contained command).
std::vector<std::string> containEnv(const std::string& share = "");
/// For a command that runs with a HOME and settings of its own (a share's private home): the
/// circle's temporary folder, the sign-ins and home folders as `containEnv` has them, and
/// "VXM_CONTAIN_OWNER=" this side's protected places (`rcProductPlaces` of its config folder),
/// which the sandbox hides too.
std::vector<std::string> containOwnerEnv(const std::string& configFolder, const std::string& share = "");
/// The environment of a share's program (a terminal, a job, an ssh session): `env` with the
/// share's own home as HOME and "VXM_CONTAIN_OWN" (it shows and takes writes), its settings in
/// that home's "config", no XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME or XDG_CACHE_HOME of
/// the owner's, and the entries of `containEnv(share)` and `containOwnerEnv(ownerConfig, share)`.
std::vector<std::string> containShareEnv(std::vector<std::string> env, const std::string& share,
                                         const std::string& home, const std::string& ownerConfig);
/// Why another person's command (a share's) may not work in `dir`, or empty when it may: the
/// words "DIR is the owner's folder; a share works in its own" for a folder in a home or beneath
/// a shared temporary folder, one of the owner's places (`rcProductPlaces`) or labelled folders
/// of that config folder, or, for an account other than root, a folder the account owns. `own`
/// (the share's home) and what it holds, the root and the shared temporary folders themselves
/// (the command's own inside) may.
std::string containOthersFolderWhy(const std::string& dir, const std::string& configFolder, const std::string& own);
/// A fresh private folder for one command's credential relay, beside the circles' temporary
/// folders, which no contained command sees; named to that command alone in
/// "VXM_CONTAIN_RELAY=", it shows there and its sockets can be reached. Empty when none can be
/// made. The caller removes it.
std::string containRelayFolder();
/// The entry that makes a contained command another person's (a share's program): it sees none
/// of the owner's home folders, not even the tool places. A runner's job and a command with its
/// starter's places passed in (`containOwnerEnv`) are another person's without it.
inline constexpr std::string_view kContainOthers = "VXM_CONTAIN_CIRCLE=others";
/// The agent temporary folder of the person's own contained commands, private to us:
/// "vxm-agent" in the runtime folder when there is one, else in "vxm-circles-UID" in the
/// temporary folder (a folder every contained command has covered), each checked to be a real
/// 0700 folder of ours (else a fresh folder, made again should it vanish); made when missing.
/// Empty only when no such folder can be had.
std::string containTmp();
/// The temporary folder of one share's commands, made the same way as "vxm-share-SHARE" beside
/// it: never the agent temporary folder, never another share's. Empty for a
/// share name that is not letters and digits, or when no such folder can be had.
std::string containShareTmp(const std::string& share);
/// The person's home folders, which a sandbox covers and shows the tool places of: HOME when it
/// is absolute, this account's home folder of the password database, and every absolute folder
/// of VXM_CONTAIN_HOMES (":"-separated, what the starter passed). `vxm __contain` refuses a
/// relative HOME.
std::vector<std::string> containHomes();
/// The note a chat's first contained result carries on the home folders (`toolPlacesNote`):
/// led, when the working folder is a home folder or holds one (`/`, `/home`), by the sentence
/// that the command sees nothing of it and the chat wants a project folder.
std::string containHomesNote(const std::string& workFolder);
/// The agent programs' places of the table (their sign-ins, .env and settings files, Claude
/// Code's extra sign-ins) under those home folders, in the folders CLAUDE_CONFIG_DIR,
/// CODEX_HOME, FLEET_CLAUDE_DIRS and the agent-session settings name, and every absolute path
/// of VXM_CONTAIN_LOGINS: the places the sandbox hides from every contained command whatever
/// the policy opens. Absolute paths, a link's real place after it; whether or not they exist.
std::vector<std::string> containAgentLogins();
/// `vxm __contain ARGS`. A usage error returns 126; once the sandbox is being entered the process
/// ends in here with its code (126 cannot contain, 127 cannot start, else the program's).
int containHelperMain(const std::vector<std::string>& args);

/// Whether this process runs inside a contained command (the helper marks its environment),
/// where what the sandbox hides cannot be told from what does not exist.
bool containedHere();
/// (value, found) of the last entry named `name` (names compare exactly here).
std::pair<std::string, bool> envGetFold(const std::vector<std::string>& env, const std::string& name);
/// Whether this process can create a file in the folder (tried with a ".vxm-w-" file).
bool lowCanWrite(const std::string& folder);
/// Shuts this process into the sandbox's namespaces, built from the config folder's labels and
/// the protected folders of now (the write rules, the process view and the connect check come
/// with the init that starts a command); the failure says which step the kernel refused.
/// Nothing has been started either way.
base::Error lowerOwnToken(const std::string& configFolder);

// ---- folder labels and protected folders

/// The protected folders: the config folder's "remote", then every absolute element of
/// VXM_CONTAIN_HIDE (":"-separated), cleaned. The sandbox hides those elements whole, the
/// config folder too when it is named there.
std::vector<std::string> rcContainedDirs(const std::string& configFolder);
/// The product's protected places, the one list the sandbox hides (or veils) and the open label
/// stays out of: the protected folders, the config folder, the desk data and state folders,
/// the kids root, the xd folder and the lent-login socket's folder, the terminal's socket
/// folder, the sealing key's folder and the runtime folder. Absolute and cleaned.
std::vector<std::string> rcProductPlaces(const std::string& configFolder);
/// Whether that config folder holds device keys (a "remote" subfolder with "sealed.bin");
/// a "remote" folder that may not be listed counts as enrolled.
bool rcEnrolledIn(const std::string& configFolder);
/// Protects a folder in that config folder's registry: contained commands see it empty.
base::Error rcLabelDir(const std::string& configFolder, const std::string& folder);
/// Opens a folder to contained commands' writes in that config folder's registry.
base::Error rcLabelLow(const std::string& configFolder, const std::string& folder);
/// Takes a folder's label out of that config folder's registry (nothing when it has none).
base::Error rcLabelDrop(const std::string& configFolder, const std::string& folder);
/// Why the open label must not go on `path`, or empty when it may. Folders inside a build
/// runner's job place (the cache folder's "vexmoor/runner") may take it.
std::string rcLowLabelWhy(const std::string& path, const std::function<std::string(const std::string&)>& getenv,
                          const std::string& configFolder, const std::vector<std::string>& extra);
/// Opens a chat's folder: (notice, failure). A notice means it was not opened (the command may
/// still run, writing nowhere new); a failure means labelling failed (do not run). The label
/// goes into that config folder's registry.
std::pair<std::string, base::Error> rcLabelLowChat(const std::string& configFolder, const std::string& folder);
/// A folder's real path and whether it is itself a link.
struct rcResolved {
  std::string real;
  bool link = false;
  base::Error err;
};
rcResolved rcLabelResolve(const std::string& folder);
/// A path cleaned for comparison: blanks trimmed, ".", ".." and repeated "/" resolved.
std::string winNorm(std::string_view path);
/// Whether a cleaned path is the file system's root (or empty).
bool winIsRoot(const std::string& norm);

/// The label registry of a config folder: absolute folder -> "open" or "protect". A missing
/// file is an empty registry; one that cannot be read or parsed is an error.
base::Result<std::map<std::string, std::string>> rcLabelsIn(const std::string& configFolder);
/// Sets one folder's label in that config folder's registry, under the registry's lock.
base::Error rcLabelSetIn(const std::string& configFolder, const std::string& folder, const std::string& label);
/// The identity (device, inode) each labelled folder had when it was labelled, as the registry
/// records it; folders labelled without one are absent.
base::Result<std::map<std::string, std::pair<uint64_t, uint64_t>>> rcLabelIdsIn(const std::string& configFolder);
/// A search-path list split at ":", empty elements kept.
std::vector<std::string> splitPathList(std::string_view list);
/// The registry's file name in the config folder.
inline constexpr std::string_view kLabelsFile = "folder-labels.json";

}  // namespace vxm
