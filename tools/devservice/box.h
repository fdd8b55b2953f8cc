// The scripted box behind "/vxm/v1/connect": its chats, its answers to the upgrade, and the
// vxmd1 conversation on each stream. Tests (and people driving scenarios) script it through
// the admin routes under "/_dev/box"; see README.md.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http.h"

namespace devservice {

/// One vxmd1 frame as the box reads or writes it.
struct VFrame {
  std::string verb;
  std::vector<std::pair<std::string, std::string>> keys;  ///< in the order written
  std::string payload;
  /// The value of `key`, or `def`.
  std::string get(const std::string& key, const std::string& def = {}) const;
};

/// The header line and payload of a frame, values escaped.
std::string encodeVFrame(const VFrame& f);

/// One answer to an upgrade: a status other than 101 with the service's error object.
struct UpgradeAnswer {
  int status = 503;
  std::string error;    ///< "error" code; empty leaves it out
  std::string message;  ///< "message"; empty leaves it out
};

/// One turn of a chat's transcript.
struct BoxTurn {
  int turn = 0;
  std::string user, reply, status;
  /// Every EVENT the turn sent, in order, as ATTACH with steps=1 replays them; empty for a
  /// seeded turn, which replays as its three condensed events.
  std::vector<struct VFrame> events;
};

struct BoxChat {
  std::string id, name, title, state = "idle";
  std::string parent, forkOf;  ///< the session it belongs under, the one it was forked from
  int64_t termq = 0;
  double created = 0, last = 0;
  std::vector<BoxTurn> turns;
  int attached = 0;
  /// A turn whose stream was cut by a "drop" step runs on: what it still has to send, and the
  /// text it sent since it began (or since a deploy resume), which a re-attach with replay=0
  /// replays before "replay-end".
  bool running = false;
  std::vector<struct TurnStep> rest;
  std::vector<std::string> runningText;
};

/// One step of a scripted turn: an EVENT frame to send, a pause, or a cut of the stream.
struct TurnStep {
  std::string kind;  ///< the EVENT's kind; empty for a pause or a drop
  std::vector<std::pair<std::string, std::string>> keys;
  std::string payload;
  int sleepMs = 0;
  bool drop = false;
};

/// Everything the box knows, shared by every stream under one lock.
class BoxWorld {
 public:
  std::mutex mu;
  std::string boxName = "dev-box";  ///< the "Vxm-Box" header; empty leaves it out
  std::string ext = "attach-replay0,steps";
  std::deque<UpgradeAnswer> upgradeAnswers;  ///< answered in turn before any 101
  std::deque<int64_t> drops;                 ///< per new stream: bytes sent before the box cuts it
  std::deque<std::string> readyPreparing;    ///< READY answers ERR "preparing" with these, in turn
  std::string readyCode;                     ///< when set, READY answers ERR with this code
  /// How a new stream behaves right after its 101: "" speaks the protocol; "silent" never sends
  /// a byte; "trickle" answers the first frame with a 64 MiB payload sent a few bytes at a time;
  /// "huge" answers it with a frame that announces 4 GiB and sends nothing more.
  std::string after101;
  /// When set, LIST adds one frame of this verb among its SESSION rows, counted in its "n".
  std::string listExtra;
  std::vector<BoxChat> chats;
  int nextChat = 1;
  std::map<std::string, std::deque<std::vector<TurnStep>>> turnScripts;  ///< by chat id; "" for any chat
  std::vector<nlohmann::ordered_json> received;                          ///< frames the box was sent
  std::vector<std::string> upgradeTokens;                                ///< Authorization of each upgrade
  nlohmann::json sessionPrefs;                                           ///< null until set
  /// Writes what must outlive the process (set once before serving; empty: nothing is kept).
  /// Called with `mu` not held.
  std::function<void()> persist;

  BoxChat* find(const std::string& id);
};

/// The one box of this process.
BoxWorld& boxWorld();

/// FILE_LIST, FILE_GET or FILE_PUT of a known chat, answered from its real files (box_files.cpp).
VFrame fileVerb(const std::string& chatID, const VFrame& req);
/// Writes one file of a chat (the admin route's seeding), replacing what was there.
void seedChatFile(const std::string& chatID, const std::string& path, const std::string& data);
/// Every file of a chat: box path → bytes.
std::map<std::string, std::string> chatFiles(const std::string& chatID);
/// Removes a chat's files (the chat is gone), or every chat's.
void dropChatFiles(const std::string& chatID);
void dropAllChatFiles();

/// Runs the vxmd1 conversation on an upgraded stream until the client leaves or the box cuts it.
void serveVxmd(Upgraded& up, int64_t dropAfter);
/// A stream that misbehaves right after its 101 (`how` as `BoxWorld::after101`), until the
/// client goes or the server stops.
void serveMisbehaving(Upgraded& up, const std::string& how);

}  // namespace devservice
