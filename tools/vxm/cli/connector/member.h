// The membership verbs of `vxm remote`: switching on and off, the connector's start, status,
// pairing by code, joining by approval, approving, revoking and rekeying. Private to this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "connector/joins.h"
#include "connector/sessions.h"
#include "remote/remote.h"
#include "remote/shared.h"

namespace vxm {

struct client;

// ---- the option reader every verb shares

/// A verb's arguments read by the one rule: options only before a lone "--"; a value option
/// takes the next argument (the first occurrence wins, one with nothing after it is absent);
/// a flag counts anywhere before "--"; unknown options are ignored.
struct rcArgs {
  std::vector<std::string> pos;              ///< before "--", not starting with "--", no option values
  std::map<std::string, std::string> value;  ///< value options that have a value
  std::set<std::string> flags;               ///< every "--word" before "--"
  std::vector<std::string> rest;             ///< after the lone "--"

  bool has(const std::string& flag) const { return flags.count(flag) > 0; }
  /// The value of a value option; none when absent.
  std::optional<std::string> get(const std::string& opt) const;
};
rcArgs readArgs(const std::vector<std::string>& args, const std::set<std::string>& valueOptions);

// ---- small shared pieces

int64_t unixNow(client& c);
bool pathExists(const std::string& path);
/// "just now", "%d min ago", "%d h ago", "%d days ago"; "a while ago" for no past time.
std::string agoWords(int64_t now, int64_t past);
/// Writes text to the client's standard output (or error); failures are ignored.
void say(client& c, std::string_view text);
void sayErr(client& c, std::string_view text);
/// The help text of the command family.
extern const std::string_view remoteHelp;
/// The model refusal of verbs that change who may use the person's devices.
extern const char* const kModelRefusal;

/// Writes the prompt, reads one line, trims it; an input that ends with nothing read is an error.
base::Result<std::string> promptLine(base::Reader& in, base::Writer& out, std::string_view prompt);

/// The 32-byte pre-shared key of a normalised pairing code.
std::string pairingKey(std::string_view code);
/// The relay room of a normalised share code: 32 lower-case hex digits.
std::string grantRoom(std::string_view code);
/// "ABCD-EFGH-JKMN" (and four groups for 16 symbols).
std::string showCode(std::string_view code);

/// Writes the desktop app's handshake state ("add.json" in the folder).
void writeAddState(const std::string& folder, const nlohmann::json& v);
/// Asks the desktop app through the folder; true for its "yes" within 300 s.
bool askAddDir(const base::Context& ctx, const std::string& folder, const std::string& name, const std::string& kind,
               const std::string& fingerprint, const std::string& replaces);

/// The add entry of a device from its request.
logEntry addEntryFor(client& c, const rcJoinReq& q);
/// This device's own request: its keys, the name, the kind, its proof and its machine id.
rcJoinReq ownJoinReq(rcLocal& r, const std::string& name, const std::string& kind);

// ---- the switch and the connector

base::Error cmdOff(rcLocal& r, const base::Context& ctx);
base::Error startDaemon(rcLocal& r);
/// This executable started detached with the arguments, its output in the file (created or
/// truncated, 0600); the child's pid.
base::Result<int> spawnDetachedPid(rcLocal& r, const std::vector<std::string>& args, const std::string& outPath);
bool replaceStaleConnector(rcLocal& r);
/// ".": then 8 lower-case hex digits of the SHA-256 of the config folder.
std::string autostartSuffix(client& c);
/// The logon entry's file (an XDG autostart entry).
std::string autostartPath(client& c);
base::Error autostart(rcLocal& r, bool on);

// ---- status

std::vector<std::string> deviceLocks(client& c);
void pushHeads(rcLocal& r, const base::Context& ctx);

// ---- membership

base::Error ensureKeys(rcLocal& r);
base::Error startGroup(rcLocal& r, const base::Context& ctx, const std::string& name, const std::string& kind);
base::Error joinGroup(rcLocal& r, const base::Context& ctx, const std::string& code, const std::string& name,
                      const std::string& kind);
std::vector<std::string> replaceOld(rcLocal& r, const base::Context& ctx, const std::string& id,
                                    const std::string& machine, const std::string& kind);
/// Approves one waiting request (by request id, device id or fingerprint): the added device's
/// name, cleaned. An automatic approval never retires older entries: a machine id is the new
/// device's own claim, and only a person may act on it.
base::Result<std::string> approveJoin(rcLocal& r, const base::Context& ctx, const std::string& key,
                                      const std::string& expect, bool automatic = false);

/// A join event and the caller's function that shows it.
using joinEventFn = std::function<void(const nlohmann::ordered_json&)>;
base::Error requestJoin(rcLocal& r, const base::Context& ctx, const std::string& name, const std::string& kind,
                        const joinEventFn& onEvent, bool withdraw, bool keep);
base::Error guardAgentJoin(rcLocal& r, const base::Context& ctx);
std::string agentRun();
bool prodServer(const std::string& address);
std::chrono::seconds joinWait(const rcArgs& a);
std::string humanWait(std::chrono::seconds d);
void printJoinEvent(rcLocal& r, const rcArgs& a, const nlohmann::ordered_json& ev);
base::Error startOver(rcLocal& r, const base::Context& ctx, const std::string& name, const std::string& kind);
bool joinNeedsApproval(rcLocal& r, const base::Context& ctx);
/// The join poll interval after `since` of waiting with `failed` checks failed in a row.
std::chrono::seconds joinPollInterval(std::chrono::seconds since, int failed);
extern const char* const kAlreadyAsking;
/// `VXM_EVENTS`, else "vxm-events.jsonl" in an existing `LANE_DIR`, else empty.
std::string joinEventsPath();
/// Appends one event line to the join events file; errors are ignored.
void appendJoinEvent(const nlohmann::ordered_json& ev);

// ---- the verbs

using rcVerb = std::function<base::Error(rcLocal&, const base::Context&, const std::vector<std::string>&)>;
/// The membership verbs by name, and whether each is refused for a model.
struct rcVerbRow {
  rcVerb run;
  bool refusedForModel = false;
};
const std::map<std::string, rcVerbRow>& memberVerbs();
// Each file's verbs, gathered by `memberVerbs`.
void addSwitchVerbs(std::map<std::string, rcVerbRow>& t);
void addStatusVerbs(std::map<std::string, rcVerbRow>& t);
void addPairVerbs(std::map<std::string, rcVerbRow>& t);
void addApproveVerbs(std::map<std::string, rcVerbRow>& t);
void addRevokeVerbs(std::map<std::string, rcVerbRow>& t);
void addCheckVerbs(std::map<std::string, rcVerbRow>& t);
void addInboxVerbs(std::map<std::string, rcVerbRow>& t);
void addDeviceVerbs(std::map<std::string, rcVerbRow>& t);
void addDriveVerbs(std::map<std::string, rcVerbRow>& t);
void addMailVerbs(std::map<std::string, rcVerbRow>& t);
void addSSHVerbs(std::map<std::string, rcVerbRow>& t);
void addLogVerbs(std::map<std::string, rcVerbRow>& t);
void addGrantVerbs(std::map<std::string, rcVerbRow>& t);
/// The last `n` lines of an audit log that are JSON, read from its end only.
std::vector<nlohmann::json> readAuditTail(const std::string& path, int64_t n);
/// The system ssh to a device through the channel, with the group's own host keys.
base::Error cmdSSH(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args);

// ---- other devices

/// One device's answer in the session list.
struct rcDeviceSessions {
  std::string device, name;
  bool online = false;
  std::string error;
  std::vector<rcSessionInfo> sessions;
};
nlohmann::ordered_json sessionsJSON(const rcDeviceSessions& e);
/// Every listed member's sessions, all asked at once, sorted by name.
base::Result<std::vector<rcDeviceSessions>> allSessions(rcLocal& r, const base::Context& ctx);
/// Hands standard input to `chunk` in pieces of up to 4096 bytes until it ends (false), the
/// context ends or `chunk` says no more (true).
bool readStdin(const base::Context& ctx, const std::function<bool(std::string_view)>& chunk);
/// Drives one terminal session in this console until it ends (its non-zero exit code becomes
/// an `exitError`), the stream closes, or ctrl-] leaves it running there.
base::Error driveTerm(rcLocal& r, const base::Context& ctx, const groupDevice& d, rcRequest req);

base::Error cmdOn(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args);

// ---- the devices tool

/// The model's arguments as the devices tool reads them: a missing or non-text op is "list",
/// fields of another type are empty, the timeout is `num`'s (1800 when absent or no number).
struct devicesArgs {
  std::string op, device, command, cwd;
  int64_t timeout = 0;
};
devicesArgs readDevicesArgs(const nlohmann::json& args);
/// The checks of a run before the person is asked: its limits and credentials.
base::Error checkDevicesRun(const devicesArgs& a);
/// What the model is told when this device cannot reach the group.
std::string rcDevicesWhy(rcLocal& r);

// ---- `vxm device`

/// The help text of `vxm device`.
extern const std::string_view deviceHelp;
/// `vxm device` and its verbs (also `vxm remote lock` and `unlock`).
std::pair<int, base::Error> deviceCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// A change the service says is due on this computer.
struct devsetDue {
  std::string ID, State, Phase, Setting, Value, Name;
};
/// The due changes of the watcher's poll answer; entries of the wrong shape are left out.
std::vector<devsetDue> readDevsetAnswer(const nlohmann::json& answer);
/// Whether the approval card the service shows allows the change: the same id and state, a
/// device card approved with a strong confirmation, and a phase and value that fit the state.
bool devsetCardFits(const nlohmann::json& card, const devsetDue& due);
/// The text a report's signature covers.
std::string devsetSigned(const std::string& card, const std::string& phase, const std::string& state,
                         const std::string& dev, const std::string& mark, int64_t ts);
/// "device-locks.json" in the config folder.
std::string deviceLockPath(client& c);
/// Locks or unlocks one setting here.
base::Error deviceSetLock(client& c, const std::string& name, bool locked);
base::Error cmdForget(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace vxm
