// Where pages open: the rule that lets a page asked for by a command or an agent tab open in
// this computer's browser only for the device owner's own sessions, the owner record, the
// page-open log and the serving of one request. For the desk host and the features above it
// (the per-command brokers, the forwarder and `vxm open-url`).
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosttools/hosttools.h"  // openOrigin

namespace vxm {

/// The longest request line either page-open socket reads.
inline constexpr size_t kOpenLineMax = 32768;
/// The most pages one request, and one command over its whole run, may ask for.
inline constexpr size_t kOpenMaxPages = 8;

/// The checked address written out again (scheme lower-cased); empty when it is not an http or
/// https address with a host, holds a user part, one of the refused characters or is too long.
std::string deskOpenURL(std::string_view text);
/// The browser key for an app name, path or bundle identifier: "chrome", "safari", "firefox",
/// "edge", "brave", "arc" or "default"; empty for no app or for the desktop app itself.
std::string deskOpenWhere(std::string_view app);
/// The display name of a browser key ("the default browser" for any key it does not know).
std::string deskOpenName(std::string_view key);

/// An argument list read in the style of a desktop "open" command.
struct openArgs {
  std::vector<std::string> addresses;  ///< normalised
  std::string where;                   ///< `deskOpenWhere` of the app; empty without one
  bool ok = false;
};
openArgs deskOpenArgs(const std::vector<std::string>& args);

struct openDecision {
  std::string asked;   ///< "outside" when a browser was named, else "pane"
  std::string target;  ///< "outside" or "none"
  std::string where;   ///< the browser key for the app; empty when not opened
  bool ok = false;
  std::string reason;
};
openDecision deskOpenDecide(const std::string& kind, const std::string& session, const std::string& account,
                            const std::string& owner, const std::string& where);

/// The text cut to `n` code points: a longer one keeps n-1 of them and "…".
std::string deskOpenCut(std::string_view text, size_t n);

/// VEXMOOR_DESK_OWNER_FILE when set, else "device-owner" in the desk state folder.
std::string deskOwnerFile(const std::string& stateDir);
/// Records the account as this computer's owner when it is a valid one and none is on record
/// yet; the file is made exclusively and never rewritten. Quiet on every failure.
void deskNoteAccount(const std::string& stateDir, std::string_view account);

/// "open-log.jsonl" in the desk state folder.
std::string deskOpenLogFile(const std::string& stateDir);
/// One log row: its ten members always present, in their fixed order; scheme and host only.
nlohmann::ordered_json deskOpenLogRow(const openOrigin& origin, const std::string& owner, const std::string& address,
                                      const openDecision& d, std::time_t at);
/// Called with a row after it is written.
using openLogHook = std::function<void(const nlohmann::ordered_json& row)>;
/// Appends the row under one lock for the process, halving a log past 512 KiB at a line start
/// first. Write failures are ignored; the hook (when given) is called after the lock.
void deskOpenLog(const std::string& stateDir, const openLogHook& hook, const nlohmann::ordered_json& row);
/// The client event's detail for a row, cut to 200 characters.
std::string deskOpenDetail(const nlohmann::ordered_json& row);

/// Sends one message to the app.
using openSend = std::function<void(nlohmann::ordered_json msg)>;
/// Decides, logs and opens each address of one request; the answer object of both sockets.
nlohmann::ordered_json deskOpenServe(const std::string& stateDir, const openOrigin& origin,
                                     const std::vector<std::string>& addresses, const std::string& where,
                                     const std::string& owner, const openSend& send, const openLogHook& hook);

/// Decides a page request for a broker: (origin, addresses as received, browser key) -> answer.
using openBroker =
    std::function<nlohmann::ordered_json(const openOrigin&, const std::vector<std::string>&, const std::string&)>;

/// A request line of "open.sock"; none when it is not a JSON object with string "urls" entries
/// (an origin or "where" of the wrong type reads as empty).
struct openSockReq {
  openOrigin origin;
  std::vector<std::string> urls;
  std::string where;
};
std::optional<openSockReq> openSockRead(std::string_view line);

}  // namespace vxm
