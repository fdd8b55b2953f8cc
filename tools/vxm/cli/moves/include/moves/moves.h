// The connector's side of the person's agent sessions: starting, typing into and following
// them for other devices, the hook socket of the programs the connector runs itself, the
// last turns of a transcript, and signing an agent program in from another device.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "connector/connector.h"

namespace vxm {

/// The device-channel services of this folder, by name, for the connector's table.
std::map<std::string, rcHandler> movesServices();
/// At the connector's start, before it accepts a dial: reloads the saved move jobs, carries
/// the unfinished ones on in tasks of their own, and clears the temporary folders of moves
/// whose connector is gone.
void xdMoveLoad(rcDaemon& d);
/// At the connector's stop: gives the move jobs' tasks a moment to end (each is saved, and
/// the next start goes on from its phase).
void xdMoveStop(rcDaemon& d);

/// Starts an agent session here: in a desktop tab when the desk host runs, else in the
/// connector's broker. The tab's id ("t…") or the broker's ("p…").
base::Result<std::string> xdStartSession(rcDaemon& d, const groupDevice& dev, const rcRequest& req,
                                         const std::string& provider, const std::string& sid, const std::string& cwd,
                                         const std::string& model, const std::string& mode, const std::string& cfg,
                                         const std::string& title);
/// Whether a failure of the desk host's socket means nobody serves it (the connect failed).
bool xdNoHost(const base::Error& err);
/// The broker's id for a broker id, a session id or PROVIDER:SID; otherwise the id itself.
std::string xdLiveID(rcDaemon& d, const std::string& id);
/// The first lower-case UUID in the text; empty when none.
std::string xdFirstUUID(std::string_view text);

/// The connector's hook socket ("conn.sock"), started on first use; its path.
base::Result<std::string> xdHookSock(rcDaemon& d);
/// One hook-socket request as read from its line: empty op when the line is not one.
struct xdHookReq {
  std::string op, key, model, line;
  nlohmann::json ev;
  double cost = 0;
};
xdHookReq xdHookParse(std::string_view line);

/// One turn of a conversation's tail.
struct xdTurn {
  std::string who, text;
};
/// The last `n` turns (all for n <= 0) of a transcript, from at most its last 256 KiB.
base::Result<std::vector<xdTurn>> xdTailTurns(const std::string& path, int n);
/// The speaker and text of one transcript line; both empty when it is not a turn.
std::pair<std::string, std::string> xdTailLine(std::string_view line);
/// Text cut to at most `n` bytes, never inside a UTF-8 sequence.
std::string xdCutBytes(std::string_view s, size_t n);

/// What a sign-in screen shows: its address, its device code, whether it asks for a code to
/// be pasted, and its last 12 lines.
struct xdLoginSeen {
  std::string url, code;
  bool paste = false;
  std::string text;
};
xdLoginSeen xdLoginScrape(std::string_view screen);

/// The sessions this device moved to another (its lift records), by session id, with when
/// each left.
std::map<std::string, int64_t> xdMovedAwayAt();
/// Whether a line ends in an address the terminal may have wrapped.
bool xdEndsInURL(std::string_view line);

}  // namespace vxm
