// Desktop chats' commands on this computer: the grants of each chat, the calls and the run
// tool, the guards a command passes before it starts, the log, carried files and the
// project-folder sync. Private to the desk host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/sync.h"
#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct deskHost;
using hxWords = std::vector<std::string>;

// ---- command splitting, the wrong-system guard, where-lines and secret hiding

/// The words of each simple command of a Windows command line (cut at &&, ||, & and |).
std::vector<hxWords> hxSplitWin(std::string_view command);
/// The words of each simple command of a POSIX shell line, with the texts of `sh -c` and
/// `$( )` opened down to three levels.
std::vector<hxWords> hxSplitCommands(std::string_view command, int depth);
/// The system's own split for the guards: Windows for "windows", else POSIX.
std::vector<hxWords> hxSplitFor(std::string_view command, std::string_view system);
bool hxIsShell(std::string_view word);
/// The words from the real program on: assignments, sudo, env, nice, timeout and the like dropped.
hxWords hxStripWrappers(hxWords words);
/// The word after its trailing "/" are removed, from its last "/" on ("." for empty, "/" for slashes).
std::string hxBaseName(std::string_view word);
/// Base name with backslashes turned, lower-cased, a final ".exe" then ".cmd" dropped.
std::string hxProgName(std::string_view word);
/// Why a command belongs to another system, or empty.
std::string hxWrongOS(std::string_view command, std::string_view system);
/// The sentence that says where this chat's commands run.
std::string hxWhereFor(const std::string& chat);
std::string hxWhereLine();
/// This computer's host name without a final ".local" and ".lan".
std::string hxComputerName();
std::string hxComputerNameOf(std::string name);
/// The text with private keys, secret assignments and credential file names hidden.
std::string hxRedact(std::string_view text);
/// How much of the output waiting to stream may go now: whole lines, short of an open key block
/// and of a secret's name whose value may still come, so that each is hidden whole.
size_t hxStreamDue(std::string_view pending);
bool hxCredWord(std::string_view word);
/// A group chat: its id begins "gc-".
bool hxGroupChat(std::string_view chat);
/// The system word the guards are called with.
inline constexpr std::string_view kHxSystem = "linux";

/// The text without the characters of `set` at both ends.
std::string hxTrim(std::string_view s, std::string_view set = " \t\r\n\v\f");
/// The pieces between the separators, empty ones kept.
std::vector<std::string> hxSplitAt(std::string_view s, char sep);

// ---- the guards of a group chat (the flash guard holds for every chat)

std::string hxGuardInstall(const std::string& chat, std::string_view command, std::string_view system);
std::string hxSystemChange(const hxWords& words);
std::string hxArgAfter(const hxWords& words, std::string_view option);
std::string hxGuardListen(const std::string& chat, std::string_view command, std::string_view system);
std::string hxListensAll(const hxWords& words);
/// The refusal of a server that would listen on every interface, named by `finding`.
std::string hxListenRefusal(const std::string& finding);

/// (writes the flash, port named).
std::pair<bool, std::string> hxFlashWrite(std::string_view command);
/// Reads a board's chip id: (esptool program, port) -> chip id or empty.
using hxChipReader = std::function<std::string(const std::string& esptool, const std::string& port)>;
/// One whole-chip backup on record.
struct hxBackup {
  std::string Dir, File, MAC;
  int64_t Size = 0;
  std::string Esptool, At;
};
std::string hxFlashGuard(const std::string& stateDir, const std::string& folder, std::string_view command,
                         const hxChipReader& reader);
/// The chip id esptool printed (its MAC, lower case), or empty.
std::string hxChipOf(std::string_view output);
/// Records a finished whole-chip read as a backup.
void hxNoteBackup(const std::string& stateDir, const std::string& folder, std::string_view command,
                  const nlohmann::json& result, std::chrono::system_clock::time_point at, const std::string& home);
std::vector<hxBackup> hxBackupsLoad(const std::string& stateDir);
std::string hxBackupsPath(const std::string& stateDir);
/// The folder as the backup records hold it: "." and ".." steps resolved, no trailing "/".
std::string hxCleanDir(std::string_view folder);

// ---- shell, environment and log

/// The program and arguments that run the command: bash -c when there is a bash (else
/// /bin/sh -c), whatever program the command names.
std::vector<std::string> hxShell(const std::string& command);
/// The desk host's environment cleaned for a chat's command, from `env` (ours in the host).
std::vector<std::string> hxEnvFrom(const std::vector<std::string>& env, const std::string& home);
std::vector<std::string> hxEnv(const std::string& home);
/// Whether an entry is the search path (exactly "PATH", or in any case when asked).
std::pair<std::string, bool> hxIsPathVar(const std::string& entry, bool anyCase);
/// The lists merged: each folder once, the first spelling kept.
std::string hxMergePath(const std::vector<std::string>& lists, const std::string& current);
/// The program folder before the bin folder, once when they are the same folder.
std::string hxVxmPathFront(const std::string& system, const std::string& progDir, const std::string& binDir);
/// `env` with the program's own folders in front of PATH, VXM_DESK_BIN and VXM_HX_STATUS.
std::vector<std::string> hxVxmEnv(deskHost& h, std::vector<std::string> env, const std::string& statusFile);
/// `env` with the person's service git settings, when their git account is kept.
std::vector<std::string> hxGitEnv(deskHost& h, std::vector<std::string> env);

/// The log line's fields.
nlohmann::ordered_json hxLogEntryOf(const std::string& chat, const nlohmann::json& call, const nlohmann::json& result,
                                    std::chrono::system_clock::time_point at);
std::string hxLogText(const nlohmann::json& call);
std::string hxRedactCmd(std::string_view text);
std::string hxLogPath(const std::string& stateDir);
void hxLogStep(const std::string& stateDir, const std::string& chat, const nlohmann::json& call,
               const nlohmann::json& result);

// ---- files carried with calls

/// The world function of one call: copies toward the box go into `sent`.
struct hxWorldCall {
  nlohmann::json call;
  nlohmann::json sent = nlohmann::json::array();
  base::Result<std::string> operator()(bool put, const std::string& boxPath, std::string_view data);
};
/// Adds the files a group chat's output names in "[attached PATH]" lines.
void hxAttachFiles(const std::string& folder, nlohmann::json& result);

// ---- project-folder sync

// (the project-folder sync itself is in git/sync.h)

/// The app's "h.hx.bring": returns at once; the answers go through `send`.
void hxBring(deskHost& h, const nlohmann::json& msg);

// ---- the state of the grants and runs

struct hxRun {
  base::Context ctx = base::Context::background();
  base::CancelFunc cancel;
  bool stopped = false;
};

struct hxState {
  std::mutex mu;
  std::map<std::string, std::string> grants;
  std::map<std::string, std::shared_ptr<hxRun>> runs;
  bool loaded = false;
  std::set<std::string> autos, offs;
};

/// The part of the never-ask state the grants read.
struct hxNoAsk {
  bool commands = false, projects = false, projectsSet = false, owner = false;
  std::string why;
};

bool hxChatIDOK(std::string_view id);
/// The folder a chat asks for: "~" and "~/" under the home folder, empty as ~/Vexmoor/NAME.
base::Result<std::string> hxFolder(const std::string& folder, const std::string& name, const std::string& home);
std::string hxDescribe(const nlohmann::json& call);

// The desk host's side, on the host's record.
hxState& hxOf(deskHost& h);
hxNoAsk hxNoAskOf(deskHost& h);
void hxSendState(deskHost& h);
void hxSave(deskHost& h);
void hxSaveAuto(deskHost& h);
/// Either a folder to run in or the result to answer instead.
struct hxAskOutcome {
  std::optional<std::string> folder;
  nlohmann::json result;
};
hxAskOutcome hxAsk(deskHost& h, const std::string& chat, const nlohmann::json& call, const nlohmann::json& msg);
/// Registers a call as it arrives, so that a Stop finds it also before it starts: its entry
/// in `runs`, or null for an id that is never answered.
std::shared_ptr<hxRun> hxRegisterCall(deskHost& h, const nlohmann::json& msg);
void hxCall(deskHost& h, const nlohmann::json& msg, std::shared_ptr<hxRun> run);
nlohmann::json hxCommand(deskHost& h, const base::Context& ctx, const std::string& id, const std::string& chat,
                         const std::string& folder, const std::string& command, int64_t timeout, int64_t outMax);
/// The timeout a run gets: 0 or less is 600, then held within 120..3600.
int64_t hxTimeout(int64_t asked);
void hxSyncGranted(deskHost& h, const std::string& chat, const std::string& folder, const std::string& repo);
std::string hxSyncTake(deskHost& h, const std::string& chat);
std::string hxSync(deskHost& h, const std::string& chat, const std::string& folder, const std::string& repo);

}  // namespace vxm
