// Lending a device to another account: the pairing room both sides name (they may belong to
// different accounts), the route a member registers for a share, the grantee's dials it lets
// through, and the people's list of shares with its revoke. Ending a share tells the device on
// its control link; the device's own record is the one that counts.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "remote_state.h"
#include "routes.h"

namespace devservice {

namespace {

constexpr int kRoomJoinWaitMs = 30000;
// Five minutes for the approving side, against 30 seconds for the joining one.
constexpr int kRoomApproveWaitMs = 300000;
constexpr int kRoomSpliceWaitMs = 20000;
// Seconds after a join during which the approver can still register a share for it.
constexpr int64_t kRoomMetLife = 600;
// 30 days and one hour, 2595600 seconds: the spare hour lets a full 30-day end pass when the
// device's clock runs somewhat ahead.
constexpr int64_t kShareMaxLife = 30 * 86400 + 3600;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Response unauthorized() { return errorReply(401, "unauthorized", "sign in first (vxm login)"); }

// A missing key and a value that is not a string both give an empty string, so callers need only
// check the content.
std::string text(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The 101 answer alone; the caller still has to set `upgrade`, which takes over the connection.
Response switching() {
  Response r;
  r.status = 101;
  r.headers.emplace_back("Upgrade", "vxm-remote/1");
  r.headers.emplace_back("Connection", "Upgrade");
  return r;
}

bool hexRoom(const std::string& room) {
  if (room.size() != 32) return false;
  for (char c : room)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What the share list shows as its state: an active share past its end has expired.
std::string stateOf(const shareRoute& s) {
  // Expiry is worked out at each reading and not stored, so s.state stays "active" past the end.
  // The second in `expires` itself already counts as expired.
  if (s.state == "active" && s.expires <= now()) return "expired";
  return s.state;
}

// Ends a share's route and tells the device; the caller holds `mu`.
void endRoute(Remote& rm, shareRoute& s) {
  // Tests the stored state, so a share past its end can still be revoked and its device told,
  // while a second revoke sends nothing.
  if (s.state != "active") return;
  s.state = "revoked";
  tellAccount(rm, s.owner, nlohmann::json{{"t", "grant-end"}, {"id", s.id}}, s.device);
}

// The person's name as the owner's connections know it; the id itself when none does.
std::string personName(State& st, const std::string& person) {
  // Goes through serviceDocAdmin, so sharesRoute calls it only after releasing Remote's mu.
  std::string name;
  (void)serviceDocAdmin(st, [&](nlohmann::json& d) {
    const auto& list = d["people"]["connections"];
    if (list.is_array())
      for (const auto& p : list)
        if (p.is_object() && text(p, "id") == person) name = text(p, "name");
    return jsonReply(200, nlohmann::json::object());
  });
  return name.empty() ? person : name;
}

// One entry of the share list. The other person's object goes under otherKey: "with" for the
// owner's view, "from" for the grantee's.
nlohmann::json row(const shareRoute& s, const char* otherKey, const nlohmann::json& other) {
  return nlohmann::json{{"id", s.id},           {"device", s.device},  {"device_name", s.deviceName},
                        {"scope", s.scope},     {"state", stateOf(s)}, {"not_after", s.expires},
                        {"created", s.created}, {otherKey, other}};
}

// Registers a share for a device of the caller's group. The request does not name the grantee's
// account; it comes from the meeting roomPairRoute recorded, so the pairing has to happen first.
Response grantRoute(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  auto b = base::jsonParse(req.body);
  if (!b || !b->is_object()) return errorReply(400, "bad_request", "the body is a JSON object");
  shareRoute s;
  std::string room = text(*b, "room");
  s.id = text(*b, "grant");
  s.device = text(*b, "device");
  s.scope = text(*b, "scope");
  s.deviceName = text(*b, "device_name");
  s.person = text(*b, "person");
  s.owner = email;
  s.state = "active";
  s.created = now();
  auto exp = b->find("expires");
  if (exp == b->end() || !exp->is_number_integer()) return errorReply(400, "bad_request", "expires is Unix seconds");
  s.expires = exp->get<int64_t>();
  if (s.id.size() != 24 || (s.scope != "sessions" && s.scope != "shell"))
    return errorReply(400, "bad_request", "a share needs its id and a scope of sessions or shell");
  // With created at 1000, expires may be 1001 up to 2596600.
  if (s.expires <= s.created || s.expires > s.created + kShareMaxLife)
    return errorReply(400, "bad_request", "a share lasts at most 30 days");
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  if (!logMembers(rm.accounts[email].log).count(s.device))
    return errorReply(404, "not_found", "no such device in your group");
  // The grantee is whoever joined the room this member waited in: the code never reaches the
  // service, so the room is the only link between the two accounts.
  auto met = rm.met.find(room);
  // The meeting must be the caller's own as approver and at most 600 seconds old. Unknown, foreign
  // and stale rooms get the same answer.
  if (met == rm.met.end() || met->second.approver != email || now() - met->second.at > kRoomMetLife)
    return errorReply(400, "bad_request", "no one joined that room of yours");
  // Ending a share only changes its state, so the id of a revoked or expired share stays taken
  // too.
  if (rm.shares.count(s.id)) return errorReply(409, "conflict", "that share id is taken");
  s.grantee = met->second.joiner;
  // One meeting is good for one share. It is erased only after the checks have passed, so a
  // refused request can be corrected and sent again.
  rm.met.erase(met);
  rm.shares[s.id] = s;
  return jsonReply(200, nlohmann::json{{"ok", true}});
}

Response grantRevokeRoute(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  auto b = base::jsonParse(req.body);
  if (!b || !b->is_object()) return errorReply(400, "bad_request", "the body is a JSON object");
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  auto it = rm.shares.find(text(*b, "grant"));
  // Only the owner may end a share here; the grantee's way is shareRevokeRoute. A share of someone
  // else is answered like an unknown one.
  if (it == rm.shares.end() || it->second.owner != email) return errorReply(404, "not_found", "no such share");
  endRoute(rm, it->second);
  return jsonReply(200, nlohmann::json{{"ok", true}});
}

Response sharesRoute(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  // Copies made under the lock, so that building the rows and looking up names below runs without
  // it.
  std::vector<shareRoute> all;
  {
    Remote& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    for (const auto& [id, s] : rm.shares)
      if (s.owner == email || s.grantee == email) all.push_back(s);
  }
  nlohmann::json mine = nlohmann::json::array(), toMe = nlohmann::json::array();
  for (const auto& s : all) {
    // The two tests are independent: a share whose owner and grantee are the same account appears
    // in both lists.
    if (s.owner == email)
      mine.push_back(row(s, "with",
                         {{"id", s.person.empty() ? s.grantee : s.person},
                          {"name", s.person.empty() ? s.grantee : personName(st, s.person)}}));
    if (s.grantee == email) toMe.push_back(row(s, "from", {{"id", s.owner}, {"name", s.owner}}));
  }
  return jsonReply(200, nlohmann::json{{"mine", mine}, {"to_me", toMe}});
}

Response shareRevokeRoute(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  auto it = rm.shares.find(req.params["id"]);
  // Either person may end a share between them.
  if (it == rm.shares.end() || (it->second.owner != email && it->second.grantee != email))
    return errorReply(404, "not_found", "no such share");
  // Does nothing to a share that was revoked before, so repeating the request gives the same
  // answer.
  endRoute(rm, it->second);
  return jsonReply(200, nlohmann::json{{"id", it->second.id}, {"state", it->second.state}});
}

Response showShares(State& st) {
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, s] : rm.shares)
    out.push_back({{"id", s.id},
                   {"owner", s.owner},
                   {"grantee", s.grantee},
                   {"device", s.device},
                   {"device_name", s.deviceName},
                   {"scope", s.scope},
                   {"person", s.person},
                   {"state", stateOf(s)},
                   {"expires", s.expires}});
  return jsonReply(200, nlohmann::json{{"shares", out}});
}

}  // namespace

// Pairs two connections through a shared pendingDial. The approver puts it in rm.rooms and waits;
// the joiner takes it out, marks it accepted and records the meeting for grantRoute. Both then
// answer 101, and their upgrade callbacks bring the two sockets together.
Response roomPairRoute(State& st, Request& req, const std::string& email, const std::string& role,
                       const std::string& room) {
  (void)req;
  if (!hexRoom(room)) return errorReply(400, "bad_request", "a room is 32 lower-case hex digits");
  Remote& rm = remoteOf(st);
  std::shared_ptr<pendingDial> d;
  if (role == "approve") {
    d = std::make_shared<pendingDial>();
    d->email = email;
    std::unique_lock lk(rm.mu);
    if (rm.rooms.count(room)) return errorReply(409, "conflict", "someone is already waiting in that room");
    rm.rooms[room] = d;
    bool came = rm.cv.wait_for(lk, std::chrono::milliseconds(kRoomApproveWaitMs), [&] { return d->accepted; });
    if (!came) {
      // The entry is removed only if it is still this approver's own, so a room held by another
      // dial is left alone.
      if (auto it = rm.rooms.find(room); it != rm.rooms.end() && it->second == d) rm.rooms.erase(it);
      return errorReply(404, "not_found", "no one came with that code");
    }
  } else if (role == "join") {
    std::unique_lock lk(rm.mu);
    bool found =
        rm.cv.wait_for(lk, std::chrono::milliseconds(kRoomJoinWaitMs), [&] { return rm.rooms.count(room) > 0; });
    if (!found) return errorReply(404, "not_found", "no one is showing that code");
    d = rm.rooms[room];
    // Taking the dial out and accepting it happen under one lock, so a second joiner cannot get
    // the same approver.
    rm.rooms.erase(room);
    d->from = email;
    d->accepted = true;
    // Written before the approver can wake, so the meeting is there when its grant request comes.
    // A later join in the same room replaces it.
    rm.met[room] = roomMet{d->email, email, now()};
    rm.cv.notify_all();
  } else {
    return errorReply(400, "bad_request", "role is approve or join");
  }
  bool approver = role == "approve";
  Response sw = switching();
  // Runs once for each side. The lambda shares ownership of d, which has left rm.rooms by now, and
  // holds rm by reference, so rm must outlive the connection.
  sw.upgrade = [&rm, d, approver](Upgraded& u) {
    {
      std::unique_lock lk(rm.mu);
      (approver ? d->acceptFd : d->dialFd) = u.fd;
      (approver ? d->acceptPending : d->dialPending) = u.pending;
      rm.cv.notify_all();
      // Whichever side comes first waits here for the other's socket, up to 20 seconds.
      bool both = rm.cv.wait_for(lk, std::chrono::milliseconds(kRoomSpliceWaitMs),
                                 [&] { return (d->acceptFd >= 0 && d->dialFd >= 0) || d->finished >= 2; });
      if (!both || d->finished >= 2) {
        // Tells the other side, waiting or still to come, to give up as well instead of splicing
        // with a socket that is gone.
        d->finished = 2;
        rm.cv.notify_all();
        return;
      }
    }
    // Called after the lock's scope has ended, so rm.mu is not held by this function during the
    // relay.
    splice(rm, d, !approver, u.ctx);
  };
  return sw;
}

// Checks a grantee's dial and gives the owner's email, or a 404 that is the same for each reason.
// It reads rm.shares without locking, so the caller must hold rm.mu.
std::variant<std::string, Response> shareDialOwner(Remote& rm, const std::string& email, const std::string& grant,
                                                   const std::string& to) {
  auto it = rm.shares.find(grant);
  if (it == rm.shares.end() || it->second.grantee != email || it->second.device != to ||
      stateOf(it->second) != "active")
    return errorReply(404, "not_found", "no such share");
  return it->second.owner;
}

void addShareRoutes(Router& router, State& st) {
  // Wraps each handler so that an injected failure is answered before the handler runs. The stored
  // lambda owns the handler and not this local object, which ends with the function.
  struct failFirst {
    Router& r;
    void add(const char* method, const char* path, Handler h) {
      r.add(method, path, [h = std::move(h)](Request& req) {
        if (auto f = injectedFailure(req)) return *f;
        return h(req);
      });
    }
  } r{router};
  r.add("POST", "/vxm/v1/remote/grant", [&st](Request& req) { return grantRoute(st, req); });
  r.add("POST", "/vxm/v1/remote/grant/revoke", [&st](Request& req) { return grantRevokeRoute(st, req); });
  r.add("GET", "/api/social/shares", [&st](Request& req) { return sharesRoute(st, req); });
  r.add("POST", "/api/social/shares/{id}/revoke", [&st](Request& req) { return shareRevokeRoute(st, req); });
  // Added on the plain router, so injected failures do not touch the test's own view.
  router.add("GET", "/_dev/remote/shares", [&st](Request&) { return showShares(st); });
}

}  // namespace devservice
