// What the remote-control routes and the relay share: each account's group log and mail, its
// join list, and the relay's live control links and waiting dials.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "router.h"
#include "state.h"

namespace devservice {

struct mailItem {
  int64_t id = 0;
  std::string blob;  // base64 as sent
};

/// One device's control link while it is connected.
struct controlLink {
  int fd = -1;
  std::string email, device;
  std::mutex writeMu;
  bool closed = false;  // under writeMu
  /// One line (a JSON text without its line feed) to the device; false when it could not go.
  bool send(const std::string& line);
  void cut();
};

/// A dial waiting for the target's accept, and then the splice of the two streams.
struct pendingDial {
  std::string email, to, from, conn;
  int dialFd = -1, acceptFd = -1;
  std::string dialPending, acceptPending;  // bytes each side sent after its request
  bool accepted = false, gaveUp = false;
  int finished = 0;  // sides whose copy has ended
};

/// What a test set for one device (POST /_dev/remote/relay).
struct relayScript {
  bool lists = false;
  std::optional<bool> relay;
  bool silent = false;
  int64_t hold = 0;                // dials still to be kept from the device unanswered
  bool vouch = true;               // false: its dial lines name no sign-in and no share
  std::vector<std::string> lines;  // lines received on its control links, the newest 200
};

/// A device's request to join, from its POST to its end.
struct joinRequest {
  std::string id;       // the request id handed out
  nlohmann::json body;  // the request as the device sent it
  int64_t created = 0, expires = 0;
  std::string state, by, ip, agent;
  bool autoOn = false;
};

struct account {
  std::vector<nlohmann::json> log;  // records {"body","sig"} as sent
  std::map<std::string, std::vector<mailItem>> mail;
  std::map<std::string, int64_t> nextId;
  nlohmann::json joins;  // the join list GET /join answers when a test seeded one
  std::map<std::string, joinRequest> requests;
  std::vector<std::string> requestOrder;
  std::vector<nlohmann::json> added;                  // devices added lately, newest last
  bool autoNew = false;                               // new requests are covered by automatic approval
  std::map<std::string, nlohmann::json> revokePlans;  // by device id
  std::map<std::string, std::string> views;           // the latest sealed phone view, by device id
};

/// Two sides of one pairing room that met: the accounts of the member and of the other device.
struct roomMet {
  std::string approver, joiner;
  int64_t at = 0;
};

/// A share's route: the grantee's dials that name it reach the device until its end.
struct shareRoute {
  std::string id, owner, grantee, device, deviceName, scope, person, state;
  int64_t expires = 0, created = 0;
};

struct Remote {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, account> accounts;
  std::map<std::string, std::shared_ptr<controlLink>> links;  // by device id
  std::map<std::string, std::shared_ptr<pendingDial>> dials;  // by connection id
  std::map<std::string, relayScript> scripts;                 // by device id
  std::vector<std::string> firstLines;                        // the next control links' first lines
  int64_t acceptWaitMs = 10000;
  std::map<std::string, std::vector<std::shared_ptr<pendingDial>>> pairs;  // members showing a code, by account
  std::map<std::string, std::shared_ptr<pendingDial>> rooms;               // members waiting in a room, by room
  std::map<std::string, roomMet> met;                                      // rooms whose two sides met, by room
  std::map<std::string, shareRoute> shares;                                // by share id
};

/// The one store of a service state.
Remote& remoteOf(State& st);

/// The ids of the members (added, not revoked) of a log, from its bodies as posted.
std::set<std::string> logMembers(const std::vector<nlohmann::json>& log);
/// The devices of an account with a live control link; the caller holds `mu`.
std::vector<std::string> onlineOf(Remote& rm, const std::string& email);
/// Sends a line to every live control link of an account (or only to `device` when given);
/// the caller holds `mu`.
void tellAccount(Remote& rm, const std::string& email, const nlohmann::json& line, const std::string& device = "");

/// Copies one side's bytes to the other until either ends, then ends both; returns once the
/// other direction has ended too.
void splice(Remote& rm, const std::shared_ptr<pendingDial>& d, bool dialSide, const base::Context& ctx);

/// The join list of an account: the seeded one, else the requests that wait. Caller holds `mu`.
nlohmann::json joinList(Remote& rm, const std::string& email);
/// A log entry the account's log just gained: an add entry approves the requests of its device.
void noteLogEntry(Remote& rm, const std::string& email, const nlohmann::json& entry);
/// Forgets an account's requests to join (a reset).
void forgetJoins(account& a);
/// The join, revoke-plan and pairing routes and their admin routes.
void addJoinRoutes(Router& r, State& st);

/// The phone self-check, the report queue and their admin routes.
void addReportRoutes(Router& r, State& st);

/// A pairing stream that names a room: the two sides may belong to different accounts. The
/// member's "approve" is answered once the other side came; the caller holds no lock.
Response roomPairRoute(State& st, Request& req, const std::string& email, const std::string& role,
                       const std::string& room);
/// The account whose device a dial with a share reaches, or the refusal; the caller holds `mu`.
std::variant<std::string, Response> shareDialOwner(Remote& rm, const std::string& email, const std::string& grant,
                                                   const std::string& to);
/// The share routes: "/grant", "/grant/revoke" and the people's list of shares.
void addShareRoutes(Router& r, State& st);

/// The relay's routes: "control", "dial", "accept", and their admin routes.
void addRelayRoutes(Router& r, State& st);

}  // namespace devservice
