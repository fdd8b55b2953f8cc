// The phone self-check and the report inbox's queue: an answer a test sets for the self-check,
// and reports a test queues for an account's devices to claim once and mark done.
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "remote_state.h"
#include "routes.h"

namespace devservice {

namespace {

struct reportQueue {
  std::mutex mu;
  // The answer until a test posts its own. The admin route replaces the whole object, so a field
  // the test leaves out is missing from the answer, not reset to this default.
  nlohmann::json selfcheck =
      nlohmann::json{{"in_group", true}, {"online", true},  {"listed", true}, {"sessions", 0}, {"phones", 1},
                     {"group", true},    {"pushed", false}, {"name", ""},     {"why", ""}};
  // A claimed report stays in its list with a "claimed" flag, so a second claim of it gets 409 and
  // not 404.
  std::map<std::string, std::vector<nlohmann::json>> waiting;  // by account, in queue order
  // Both logs run across accounts, and nothing here empties them; a test reads them back together.
  nlohmann::json claims = nlohmann::json::array(), done = nlohmann::json::array();
};

// One queue per State, made on first use. The inner mutex covers just the lookup: no entry is
// erased and the queue sits on the heap, so the reference stays valid after the unlock. Callers
// then take the queue's own `mu`.
reportQueue& queueOf(State& st) {
  static std::mutex mu;
  static std::map<State*, std::unique_ptr<reportQueue>> all;
  std::lock_guard lk(mu);
  auto& q = all[&st];
  if (!q) q = std::make_unique<reportQueue>();
  return *q;
}

// A missing key and a value that is not text both give an empty string.
std::string textOf(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void addReportRoutes(Router& r, State& st) {
  // A switched-on failure comes before the token check, so a test can make a route fail whoever
  // asks. The "/_dev/" routes below are added without this wrapper.
  auto guarded = [&st](Handler h) {
    return [&st, h = std::move(h)](Request& req) -> Response {
      if (auto f = injectedFailure(req)) return *f;
      if (bearerEmail(st, req).empty()) return errorReply(401, "unauthorized", "sign in first (vxm login)");
      return h(req);
    };
  };
  r.add("POST", "/vxm/v1/xd/selfcheck", guarded([&st](Request&) {
          auto& q = queueOf(st);
          std::lock_guard lk(q.mu);
          return jsonReply(200, q.selfcheck);
        }));
  r.add("GET", "/vxm/v1/remote/reports", guarded([&st](Request& req) {
          auto& q = queueOf(st);
          std::lock_guard lk(q.mu);
          nlohmann::json list = nlohmann::json::array();
          // Hands out ids alone; the content comes with the claim.
          for (const auto& rep : q.waiting[bearerEmail(st, req)])
            if (!rep.value("claimed", false)) list.push_back(nlohmann::json{{"id", rep["id"]}});
          return jsonReply(200, nlohmann::json{{"reports", list}});
        }));
  r.add("POST", "/vxm/v1/remote/reports/claim", guarded([&st](Request& req) {
          auto b = base::jsonParse(req.body);
          if (!b || !b->is_object()) return errorReply(400, "bad_request", "{\"device\",\"id\"}");
          auto& q = queueOf(st);
          std::lock_guard lk(q.mu);
          // The first report with the id decides the answer, in queue order.
          for (auto& rep : q.waiting[bearerEmail(st, req)]) {
            if (rep["id"] != textOf(*b, "id")) continue;
            if (rep.value("claimed", false)) return errorReply(409, "claimed", "another device claimed it");
            rep["claimed"] = true;
            q.claims.push_back(nlohmann::json{{"device", textOf(*b, "device")}, {"id", textOf(*b, "id")}});
            // The flag is taken off a copy: the device does not see it, and the queued report
            // keeps it.
            nlohmann::json out = rep;
            out.erase("claimed");
            return jsonReply(200, out);
          }
          return errorReply(404, "not_found", "no such report");
        }));
  r.add("POST", "/vxm/v1/remote/reports/done", guarded([&st](Request& req) {
          auto b = base::jsonParse(req.body);
          if (!b || !b->is_object())
            return errorReply(400, "bad_request", "{\"device\",\"id\",\"name\",\"note\",\"ok\"}");
          auto& q = queueOf(st);
          std::lock_guard lk(q.mu);
          // Kept as sent, without looking for a matching claim.
          q.done.push_back(*b);
          return jsonReply(200, nlohmann::json::object());
        }));

  r.add("POST", "/_dev/remote/selfcheck", [&st](Request& req) {
    auto b = base::jsonParse(req.body);
    if (!b || !b->is_object()) return errorReply(400, "bad_request", "the self-check answer, an object");
    auto& q = queueOf(st);
    std::lock_guard lk(q.mu);
    q.selfcheck = *b;
    return jsonReply(200, nlohmann::json::object());
  });
  r.add("POST", "/_dev/remote/reports", [&st](Request& req) {
    auto b = base::jsonParse(req.body);
    if (!b || !b->is_object() || textOf(*b, "id").empty())
      return errorReply(400, "bad_request", "{\"email\"?,\"id\",\"target\",\"url\",\"report\",\"shot\",\"shot_type\"}");
    // The address only picks the queue, so it is removed before the report is stored for the
    // device.
    std::string email = b->value("email", std::string("dev@vexmoor.test"));
    b->erase("email");
    {
      auto& q = queueOf(st);
      std::lock_guard lk(q.mu);
      q.waiting[email].push_back(*b);
    }
    // The queue's lock is already released, so the two locks are never held together. The report
    // is queued before the notice goes out, so a device that asks at once finds it.
    auto& rm = remoteOf(st);
    std::lock_guard lk(rm.mu);
    tellAccount(rm, email, nlohmann::json{{"t", "report"}});
    return jsonReply(200, nlohmann::json::object());
  });
  r.add("GET", "/_dev/remote/reports", [&st](Request&) {
    auto& q = queueOf(st);
    std::lock_guard lk(q.mu);
    return jsonReply(200, nlohmann::json{{"claims", q.claims}, {"done", q.done}});
  });
}

}  // namespace devservice
