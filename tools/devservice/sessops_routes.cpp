// Session operations for a device (queued by a test, long-polled by the device, claimed and
// answered with its signature) and the person's sessions endpoint, which answers what a test
// scripted.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "remote_state.h"
#include "routes.h"

namespace devservice {

namespace {

using json = nlohmann::json;

// How far a signing time may lie from the service's clock.
constexpr int64_t kSkewSec = 300;
// The longest a poll is held.
constexpr int64_t kPollMaxSec = 25;

// One queued operation. Each flag goes from false to true once and is not set back, so an
// operation is handed out by one poll and claimed by one post.
struct sessOp {
  json op;  // as queued, without "dev"
  std::string dev;
  bool handed = false, claimed = false;
  // Posts in order of arrival, each with a "verified" field added.
  std::vector<json> posts;
};

// Everything beside mu is read and written with mu held.
struct SessOps {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sessOp> ops;  // in the order queued
  int answerStatus = 200;
  std::string answerBody = "{\"sessions\":[]}\n";
};

// Finds or makes the record belonging to one State, keyed by its address. The static mutex covers
// only this lookup, so the caller still has to lock the returned record's own mu.
SessOps& sessOpsOf(State& st) {
  static std::mutex mu;
  static std::map<State*, std::unique_ptr<SessOps>> all;
  std::lock_guard lk(mu);
  auto& p = all[&st];
  if (!p) p = std::make_unique<SessOps>();
  return *p;
}

// Asks only that something non-blank follows "Bearer "; unlike bearerEmail, it does not resolve
// the token to an account.
bool hasBearer(const Request& req) {
  auto h = req.header("Authorization");
  return h && base::hasPrefix(*h, "Bearer ") && !base::trimSpace(h->substr(7)).empty();
}

Response unauthorized() { return errorReply(401, "unauthorized", "sign in first (vxm login)"); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Why a claim or result does not stand; empty when it does.
std::string postFault(State& st, const std::string& email, const sessOp& o, const std::string& id, const json& b) {
  // Shape checks come first because the conversions further down throw on a value of another type.
  if (!b.is_object()) return "the body is not a JSON object";
  for (const char* k : {"dev", "phase", "text", "sig"})
    if (!b.contains(k) || !b[k].is_string()) return std::string("\"") + k + "\" must be a string";
  if (!b.contains("ok") || !b["ok"].is_boolean()) return "\"ok\" must be a boolean";
  if (!b.contains("ts") || !b["ts"].is_number_integer()) return "\"ts\" must be an integer";
  std::string dev = b["dev"], phase = b["phase"];
  if (dev != o.dev) return "the operation is not this device's";
  if (phase != "claim" && phase != "result") return "\"phase\" is claim or result";
  int64_t ts = b["ts"];
  // Both ends of the window count: with the clock at 1000, ts may be 700 to 1300.
  if (ts < unixNow() - kSkewSec || ts > unixNow() + kSkewSec) return "\"ts\" is too far from now";
  // The device id is itself the Ed25519 public key, 32 bytes in base64url, so no key has to be
  // looked up.
  auto pub = base::decodeBase64URL(dev);
  auto sig = base::decodeBase64(b["sig"].get<std::string>());
  if (!pub || pub->size() != 32 || !sig) return "bad device id or signature encoding";
  // The flag is signed only for a result, as 1 or 0; a claim signs "-" whatever its "ok" says. The
  // signer must build the same six lines, joined by newlines with none at the end, or verification
  // fails.
  std::string okLine = phase == "claim" ? "-" : b["ok"].get<bool>() ? "1" : "0";
  std::string msg = "vxm-sessops-v1\n" + id + "\n" + phase + "\n" + dev + "\n" + okLine + "\n" + std::to_string(ts);
  if (!base::ed25519Verify(*pub, msg, *sig)) return "the signature does not verify";
  // The caller already holds SessOps::mu, so the lock order is that one first, then Remote's mu.
  // Taking them the other way round elsewhere could deadlock.
  auto& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  auto acct = rm.accounts.find(email);
  if (acct == rm.accounts.end() || !logMembers(acct->second.log).count(dev)) return "the device is not a member";
  return "";
}

}  // namespace

void addSessOpsRoutes(Router& r, State& st) {
  r.add("GET", "/vxm/v1/sessops", [&st](Request& req) {
    if (bearerEmail(st, req).empty()) return unauthorized();
    std::string dev = req.queryParam("dev").value_or("");
    if (dev.empty()) return errorReply(400, "bad_request", "dev is required");
    int64_t wait = 0;
    // At most five digits reach stoll, so it cannot overflow. "100" is cut to 25 below, while
    // "123456" or "5s" is ignored and the poll does not wait.
    if (auto w = req.queryParam("wait"); w && !w->empty() && w->size() < 6 && base::allDigits(*w))
      wait = std::stoll(*w);
    wait = std::min(wait, kPollMaxSec);
    auto& so = sessOpsOf(st);
    std::unique_lock lk(so.mu);
    auto due = [&] {
      for (auto& o : so.ops)
        if (o.dev == dev && !o.handed) return true;
      return false;
    };
    // The result is not needed: after a timeout the loop below finds nothing and the device gets
    // an empty list. The wait releases the lock, so operations can be queued meanwhile.
    so.cv.wait_for(lk, std::chrono::seconds(wait), due);
    json ops = json::array();
    for (auto& o : so.ops)
      if (o.dev == dev && !o.handed) {
        // Marked under the same lock as the search, so two polls of one device cannot both get the
        // operation.
        o.handed = true;
        ops.push_back(o.op);
      }
    return jsonReply(200, json{{"ops", ops}});
  });
  r.add("POST", "/vxm/v1/sessops/{id}", [&st](Request& req) {
    std::string email = bearerEmail(st, req);
    if (email.empty()) return unauthorized();
    const std::string id = req.params["id"];
    auto body = base::jsonParse(req.body);
    auto& so = sessOpsOf(st);
    std::unique_lock lk(so.mu);
    // Points into so.ops, where a push_back may move the elements, so it is good only while lk is
    // held. If ids repeat, the operation queued last is taken.
    sessOp* o = nullptr;
    for (auto& x : so.ops)
      if (x.op.value("id", "") == id) o = &x;
    if (!o) return errorReply(404, "not_found", "no such operation");
    json kept = body ? *body : json(req.body);
    std::string fault = body ? postFault(st, email, *o, id, *body) : "the body is not JSON";
    kept["verified"] = fault.empty();
    // Kept before the phase is judged, so a properly signed second claim is listed as verified
    // although it is answered with 409.
    o->posts.push_back(kept);
    if (!fault.empty()) return errorReply(400, "bad_request", fault);
    std::string phase = (*body)["phase"];
    if (phase == "claim") {
      if (o->claimed) return errorReply(409, "claimed", "the operation was claimed already");
      o->claimed = true;
    } else if (!o->claimed) {
      return errorReply(409, "not_claimed", "claim the operation first");
    }
    return jsonReply(200, json{{"ok", true}});
  });
  r.add("GET", "/api/sessions", [&st](Request& req) {
    if (!hasBearer(req)) return unauthorized();
    auto& so = sessOpsOf(st);
    std::lock_guard lk(so.mu);
    return Response{so.answerStatus, {{"Content-Type", "application/json"}}, so.answerBody};
  });
  r.add("POST", "/api/sessions", [&st](Request& req) {
    if (!hasBearer(req)) return unauthorized();
    auto& so = sessOpsOf(st);
    std::lock_guard lk(so.mu);
    return Response{so.answerStatus, {{"Content-Type", "application/json"}}, so.answerBody};
  });

  r.add("POST", "/_dev/sessops", [&st](Request& req) {
    auto b = base::jsonParse(req.body);
    if (!b || !b->is_object() || !b->contains("dev") || !(*b)["dev"].is_string() || !b->contains("id") ||
        !(*b)["id"].is_string())
      return errorReply(400, "bad_request", "an operation with \"id\" and \"dev\"");
    auto& so = sessOpsOf(st);
    std::lock_guard lk(so.mu);
    sessOp o;
    o.dev = (*b)["dev"];
    o.op = *b;
    // The device gets the operation without "dev"; the GET below puts it back for the test.
    o.op.erase("dev");
    so.ops.push_back(std::move(o));
    // Polls of different devices share one cv, so waking just one could miss the device concerned.
    so.cv.notify_all();
    return jsonReply(200, json{{"ok", true}});
  });
  r.add("GET", "/_dev/sessops", [&st](Request&) {
    auto& so = sessOpsOf(st);
    std::lock_guard lk(so.mu);
    json ops = json::array();
    for (const auto& o : so.ops) {
      json v = o.op;
      v["dev"] = o.dev;
      v["posts"] = o.posts;
      // An operation without posts counts as unverified, and one bad post makes the whole
      // operation unverified.
      bool verified = !o.posts.empty();
      for (const auto& p : o.posts) verified = verified && p.value("verified", false);
      v["verified"] = verified;
      ops.push_back(std::move(v));
    }
    return jsonReply(200, json{{"ops", ops}});
  });
  r.add("POST", "/_dev/sessions", [&st](Request& req) {
    auto b = base::jsonParse(req.body);
    if (!b || !b->is_object()) return errorReply(400, "bad_request", "{\"status\",\"body\"}");
    auto& so = sessOpsOf(st);
    std::lock_guard lk(so.mu);
    // Each call replaces the whole script: a missing status becomes 200 and a missing body becomes
    // empty.
    so.answerStatus = b->value("status", 200);
    so.answerBody = b->value("body", std::string());
    // A body that is no text (binary bytes) comes in base64.
    if (auto raw = b->find("body_b64"); raw != b->end() && raw->is_string())
      if (auto bytes = base::decodeBase64(raw->get<std::string>())) so.answerBody = *bytes;
    return jsonReply(200, json{{"ok", true}});
  });
}

}  // namespace devservice
