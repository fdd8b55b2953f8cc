// Joining an account's device group: requests that wait for a member's approval (approved when
// the log gains an add entry for the asking device), the revoke plan, and the relay's pairing
// splice that joins a member showing a code with the device that types it.
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fd.h"
#include "remote_state.h"
#include "routes.h"

namespace devservice {

namespace {

// In seconds, unlike the two millisecond waits below: a request created at 1000 expires at 2800.
constexpr int64_t kRequestLife = 1800;
constexpr int kJoinWaitMs = 30000;
constexpr int kApproveWaitMs = 300000;

// Wall-clock seconds since the epoch, because clients are sent these values as created, expires
// and at. The pairing wait uses steady_clock instead, so a clock change can't stretch or cut it.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Response unauthorized() { return errorReply(401, "unauthorized", "sign in first (vxm login)"); }

// A missing key and a value that isn't a string both give "", so callers can't tell them from an
// empty string.
std::string text(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> bytes(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return base::decodeBase64(it->get<std::string>());
}

// The state a request shows now: a pending one past its end has run out.
std::string stateOf(const joinRequest& q) {
  // Expiry is worked out on each read and not written back to q.state. The end itself counts as
  // expired: with expires 2800, 2799 is still pending and 2800 is not. An expires of 0 or less
  // means the request doesn't run out.
  if (q.state == "pending" && q.expires > 0 && now() >= q.expires) return "expired";
  return q.state;
}

// Sends the account a line about one request. An empty state marks a new request and leaves the
// "state" key out. The handlers here call it with rm.mu held.
void tellJoin(Remote& rm, const std::string& email, const joinRequest& q, const std::string& state) {
  nlohmann::json line{{"t", "join"}, {"req", q.id}, {"name", text(q.body, "name")}};
  if (!state.empty()) line["state"] = state;
  tellAccount(rm, email, line);
}

// POST /join: the request is kept as sent, with the service's own fields around it.
Response postJoin(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  auto b = base::jsonParse(req.body);
  if (!b || !b->is_object()) return errorReply(400, "bad_request", "a join request is a JSON object");
  std::string id = text(*b, "id");
  // The id is the device's public key in base64url, and it is later compared as text with log
  // members and entry subjects. Refusing "=" keeps padded spellings of the same key from missing
  // those matches.
  auto key = id.find('=') == std::string::npos ? base::decodeBase64URL(id) : std::nullopt;
  auto noise = bytes(*b, "noise"), ssh = bytes(*b, "ssh"), pop = bytes(*b, "pop");
  if (!key || key->size() != 32 || !noise || noise->size() != 32 || !ssh || ssh->size() != 32 || !pop)
    return errorReply(400, "bad_request", "a join request needs an id and 32-byte noise and ssh keys");
  // The signed text is the prefix line, the raw noise and ssh keys, the name, a newline and the
  // kind. Both keys were checked to be 32 bytes, so they need no separator. Verifying with the
  // id's own key ties these fields to that device; changing the layout breaks existing signers.
  std::string proof = "vxm-rc-join-v1\n" + *noise + *ssh + text(*b, "name") + "\n" + text(*b, "kind");
  if (!base::ed25519Verify(*key, proof, *pop)) return errorReply(400, "bad_request", "the proof of keys is bad");
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  account& a = rm.accounts[email];
  // A device already in the log needs no approval: it is answered at once with a fresh req value,
  // and no request is stored or announced.
  if (logMembers(a.log).count(id)) {
    std::string rid = "j" + base::randomHex(12);
    return jsonReply(200, nlohmann::ordered_json{{"req", rid}, {"state", "approved"}, {"expires", 0}});
  }
  joinRequest q;
  q.id = "j" + base::randomHex(12);
  q.body = *b;
  q.created = now();
  q.expires = q.created + kRequestLife;
  q.state = "pending";
  // Copied when the request is made, so a later change of the account's autoNew leaves this
  // request as it was.
  q.autoOn = a.autoNew;
  q.ip = req.header("X-Forwarded-For").value_or("127.0.0.1");
  q.agent = req.header("User-Agent").value_or("");
  a.requests[q.id] = q;
  // requests and requestOrder must change together: joinList and showJoins walk the order and call
  // requests.at(id), which throws for an id missing from the map.
  a.requestOrder.push_back(q.id);
  tellJoin(rm, email, q, "");
  nlohmann::ordered_json out{{"req", q.id}, {"state", "pending"}, {"expires", q.expires}};
  if (q.autoOn) out["auto"] = true;
  return jsonReply(200, out);
}

// One request of the caller's account, changed or read under the lock by `act`.
Response withRequest(State& st, Request& req,
                     const std::function<Response(Remote&, const std::string&, joinRequest&)>& act) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  account& a = rm.accounts[email];
  // The lookup stays within the caller's own account, so the id of another account's request gets
  // the same 404 as an unknown one. `act` runs with rm.mu held: it must not lock it again or keep
  // the reference after returning.
  auto it = a.requests.find(req.params["req"]);
  if (it == a.requests.end()) return errorReply(404, "not_found", "no such request to join");
  return act(rm, email, it->second);
}

Response getJoinState(State& st, Request& req) {
  return withRequest(st, req, [](Remote&, const std::string&, joinRequest& q) {
    nlohmann::ordered_json out{{"state", stateOf(q)}};
    // Filled in by noteLogEntry from the approving log entry, so a pending or denied request has
    // no "by".
    if (!q.by.empty()) out["by"] = q.by;
    return jsonReply(200, out);
  });
}

Response denyJoin(State& st, Request& req) {
  return withRequest(st, req, [](Remote& rm, const std::string& email, joinRequest& q) {
    // Denying is repeatable: a request already denied or approved keeps its state, no second line
    // goes out, and the reply is still 200 with {}.
    if (q.state == "pending") {
      q.state = "denied";
      tellJoin(rm, email, q, "denied");
    }
    return jsonReply(200, nlohmann::json::object());
  });
}

Response revokePlan(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  std::string dev = req.queryParam("dev").value_or("");
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  account& a = rm.accounts[email];
  // Answers the plan stored for this device by setRevokePlan. With no plan, or no dev parameter,
  // the reply keeps its shape with two empty lists.
  if (auto it = a.revokePlans.find(dev); it != a.revokePlans.end()) return jsonReply(200, it->second);
  return jsonReply(200,
                   nlohmann::ordered_json{{"signed_out", nlohmann::json::array()}, {"kept", nlohmann::json::array()}});
}

// ---- pairing: "pair?role=approve" waits for a device typing the code, "pair?role=join" for
// a member showing one; the two streams are then joined byte for byte.

bool approverGone(Upgraded& up, std::string& early) {
  int fds[1] = {up.fd};
  if (plat::pollReadable(fds, 0) != 0) return false;
  char buf[4096];
  plat::IoResult r = plat::readSome(up.fd, buf);
  if (r.err || r.n <= 0) return true;
  early.append(buf, static_cast<size_t>(r.n));
  return false;
}

// Pairs two connections through one shared pendingDial. The approving side gets its 101 first and
// then waits inside the upgrade; the joining side waits before its reply, while a plain 404 is
// still possible. Both upgrades end in splice on the same record. A "room" parameter hands the
// request to roomPairRoute instead.
Response pairRoute(State& st, Request& req) {
  std::string email = bearerEmail(st, req);
  if (email.empty()) return unauthorized();
  auto up = req.header("Upgrade");
  if (!up || *up != "vxm-remote/1") return errorReply(400, "bad_request", "Upgrade must be vxm-remote/1");
  std::string role = req.queryParam("role").value_or("");
  if (auto room = req.queryParam("room")) return roomPairRoute(st, req, email, role, *room);
  Remote& rm = remoteOf(st);
  Response sw;
  sw.status = 101;
  sw.headers.emplace_back("Upgrade", "vxm-remote/1");
  sw.headers.emplace_back("Connection", "Upgrade");
  if (role == "approve") {
    // The lambda runs after pairRoute has returned, so email is copied; only rm is held by
    // reference.
    sw.upgrade = [&rm, email](Upgraded& u) {
      auto d = std::make_shared<pendingDial>();
      d->email = email;
      d->acceptFd = u.fd;
      d->acceptPending = u.pending;
      {
        std::lock_guard lk(rm.mu);
        rm.pairs[email].push_back(d);
        rm.cv.notify_all();
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kApproveWaitMs);
      for (;;) {
        std::unique_lock lk(rm.mu);
        // Wakes when the joiner has set dialFd, and otherwise every 100 ms, so a hang-up, a server
        // stop or the deadline is noticed without a notification. The break leaves the loop body
        // and releases rm.mu before splice runs.
        if (rm.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return d->dialFd >= 0; })) break;
        // Once a joiner has claimed the record, this thread stops reading, and later bytes stay in
        // the socket for splice.
        bool gone = d->accepted ? false : approverGone(u, d->acceptPending);
        if (!d->accepted && (gone || u.ctx.done() || std::chrono::steady_clock::now() > until)) {
          // The accepted check and the erase happen under one lock, so a joiner can't take the
          // record in between. An accepted record has already left the list.
          std::erase(rm.pairs[email], d);
          return;
        }
        // A claimed record still has the five-minute limit: if the joiner claims it at 295 s, its
        // upgrade has about 5 s left to set dialFd.
        if (d->accepted && std::chrono::steady_clock::now() > until) return;
      }
      splice(rm, d, false, u.ctx);
    };
    return sw;
  }
  if (role != "join") return errorReply(400, "bad_request", "role is approve or join");
  std::shared_ptr<pendingDial> d;
  {
    std::unique_lock lk(rm.mu);
    // Lets the joiner arrive up to 30 s before the approver. The condition is rechecked under the
    // lock, so when several joiners wake for one record, one takes it and the others go on
    // waiting.
    bool found = rm.cv.wait_for(lk, std::chrono::milliseconds(kJoinWaitMs), [&] { return !rm.pairs[email].empty(); });
    if (!found) return errorReply(404, "not_found", "no device of yours is showing a code");
    // Takes the approver that has waited longest. Removing it and setting accepted under the same
    // lock keeps a second joiner from getting it and tells the approver's loop to stop watching
    // for a hang-up.
    d = rm.pairs[email].front();
    rm.pairs[email].erase(rm.pairs[email].begin());
    d->accepted = true;
  }
  sw.upgrade = [&rm, d](Upgraded& u) {
    {
      std::lock_guard lk(rm.mu);
      // Descriptor and pending bytes are set under one lock, so the approver, woken by dialFd,
      // also sees dialPending.
      d->dialFd = u.fd;
      d->dialPending = u.pending;
      rm.cv.notify_all();
    }
    splice(rm, d, true, u.ctx);
  };
  return sw;
}

// ---- what tests set

Response setJoin(State& st, Request& req) {
  // Changes the account's autoNew, one request, or both. Without "req" it stops after autoNew and
  // answers {}.
  auto b = base::jsonParse(req.body);
  if (!b || !b->is_object()) return errorReply(400, "bad_request", "the body is a JSON object");
  std::string email = b->value("email", std::string("dev@vexmoor.test"));
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  account& a = rm.accounts[email];
  if (b->contains("auto_new") && (*b)["auto_new"].is_boolean()) a.autoNew = (*b)["auto_new"].get<bool>();
  std::string id = text(*b, "req");
  if (id.empty()) return jsonReply(200, nlohmann::json::object());
  auto it = a.requests.find(id);
  if (it == a.requests.end()) return errorReply(404, "not_found", "no such request to join");
  joinRequest& q = it->second;
  // A past time makes a pending request show as expired at once, without waiting out its half
  // hour; 0 removes its end.
  if (b->contains("expires") && (*b)["expires"].is_number_integer()) q.expires = (*b)["expires"].get<int64_t>();
  if (b->contains("auto") && (*b)["auto"].is_boolean()) q.autoOn = (*b)["auto"].get<bool>();
  if (std::string s = text(*b, "state"); !s.empty()) {
    // The state is stored as given and announced, but unlike noteLogEntry this fills in neither
    // q.by nor the account's added list.
    q.state = s;
    tellJoin(rm, email, q, s);
  }
  return jsonReply(200, nlohmann::json{{"state", stateOf(q)}});
}

Response setRevokePlan(State& st, Request& req) {
  auto b = base::jsonParse(req.body);
  if (!b || !b->is_object() || text(*b, "dev").empty()) return errorReply(400, "bad_request", "{\"dev\", ...}");
  std::string email = b->value("email", std::string("dev@vexmoor.test"));
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  // Replaces the whole plan for the device; a list left out of the body becomes empty rather than
  // keeping its earlier value.
  rm.accounts[email].revokePlans[text(*b, "dev")] =
      nlohmann::ordered_json{{"signed_out", b->value("signed_out", nlohmann::json::array())},
                             {"kept", b->value("kept", nlohmann::json::array())}};
  return jsonReply(200, nlohmann::json::object());
}

Response showJoins(State& st) {
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [email, a] : rm.accounts) {
    nlohmann::json list = nlohmann::json::array();
    // Goes by requestOrder to list requests as they arrived, whatever their state, while joinList
    // shows just the pending ones.
    for (const auto& id : a.requestOrder) {
      const joinRequest& q = a.requests.at(id);
      list.push_back({{"req", id}, {"id", text(q.body, "id")}, {"name", text(q.body, "name")}, {"state", stateOf(q)}});
    }
    out[email] = list;
  }
  return jsonReply(200, nlohmann::json{{"requests", out}});
}

}  // namespace

// Takes no lock itself, though it reads account data that the handlers here guard with rm.mu, so
// the caller has to hold it.
nlohmann::json joinList(Remote& rm, const std::string& email) {
  account& a = rm.accounts[email];
  // An object set in a.joins replaces the computed list entirely.
  if (a.joins.is_object()) return a.joins;
  nlohmann::json pending = nlohmann::json::array();
  for (const auto& id : a.requestOrder) {
    const joinRequest& q = a.requests.at(id);
    // Uses stateOf rather than q.state, so a request that ran out leaves the list although it is
    // still stored.
    if (stateOf(q) != "pending") continue;
    nlohmann::json row{{"req", q.id},
                       {"id", text(q.body, "id")},
                       {"noise", text(q.body, "noise")},
                       {"ssh", text(q.body, "ssh")},
                       {"name", text(q.body, "name")},
                       {"kind", text(q.body, "kind")},
                       {"pop", text(q.body, "pop")},
                       {"created", q.created},
                       {"expires", q.expires},
                       {"ip", q.ip},
                       {"agent", q.agent}};
    if (!text(q.body, "machine").empty()) row["machine"] = text(q.body, "machine");
    if (q.autoOn) row["auto"] = true;
    pending.push_back(row);
  }
  return nlohmann::json{{"pending", pending}, {"added", a.added}, {"auto_own", a.autoNew}};
}

// Approves waiting requests when their device gains an "add" entry; other entries are ignored. It
// takes no lock, and it changes the same account data the handlers guard with rm.mu.
void noteLogEntry(Remote& rm, const std::string& email, const nlohmann::json& entry) {
  if (!entry.is_object() || text(entry, "op") != "add") return;
  account& a = rm.accounts[email];
  std::string subject = text(entry, "subject");
  bool byRule = false;
  // A device may have asked more than once, so the loop goes through all requests and approves
  // each pending one with this id. One with autoOn among them is enough to put the device on the
  // added list.
  for (auto& [id, q] : a.requests) {
    if (q.state != "pending" || text(q.body, "id") != subject) continue;
    q.state = "approved";
    q.by = text(entry, "by");
    byRule = byRule || q.autoOn;
    tellJoin(rm, email, q, "approved");
  }
  // The list tells the person about devices that came in without them: one they approved
  // themselves, or added with a code, needs no notice.
  if (!byRule) return;
  a.added.push_back(nlohmann::json{{"id", subject},
                                   {"name", text(entry, "name")},
                                   {"kind", text(entry, "kind")},
                                   {"where", ""},
                                   {"at", now()},
                                   {"by", text(entry, "by")}});
  // Keeps the newest 20: the 21st entry pushes out the oldest.
  if (a.added.size() > 20) a.added.erase(a.added.begin());
}

// Clears the request map and its order together, as the lists need. The account's autoNew and
// joins values are left alone.
void forgetJoins(account& a) {
  a.requests.clear();
  a.requestOrder.clear();
  a.added.clear();
  a.revokePlans.clear();
}

void addJoinRoutes(Router& router, State& st) {
  // Wraps a handler so that injectedFailure is asked on each request and its reply, if there is
  // one, is sent instead. The closure owns the moved handler and doesn't refer to this local
  // struct, which is gone once addJoinRoutes returns.
  struct failFirst {
    Router& r;
    void add(const char* method, const char* path, Handler h) {
      r.add(method, path, [h = std::move(h)](Request& req) {
        if (auto f = injectedFailure(req)) return *f;
        return h(req);
      });
    }
  } r{router};
  r.add("POST", "/vxm/v1/remote/join", [&st](Request& req) { return postJoin(st, req); });
  r.add("GET", "/vxm/v1/remote/join/{req}", [&st](Request& req) { return getJoinState(st, req); });
  r.add("POST", "/vxm/v1/remote/join/{req}/deny", [&st](Request& req) { return denyJoin(st, req); });
  r.add("GET", "/vxm/v1/remote/revoke-plan", [&st](Request& req) { return revokePlan(st, req); });
  r.add("GET", "/vxm/v1/remote/pair", [&st](Request& req) { return pairRoute(st, req); });
  // The /_dev routes go straight to the router, so an injected failure doesn't block the calls
  // that set up or inspect a test. As with the routes above, the handlers hold st by reference, so
  // it must outlive the router's use of them.
  router.add("POST", "/_dev/remote/join", [&st](Request& req) { return setJoin(st, req); });
  router.add("GET", "/_dev/remote/join", [&st](Request&) { return showJoins(st); });
  router.add("POST", "/_dev/remote/revoke-plan", [&st](Request& req) { return setRevokePlan(st, req); });
}

}  // namespace devservice
