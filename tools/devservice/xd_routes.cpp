// Push notices of agent sessions: the service takes each one and keeps it for the tests; it
// delivers nothing.
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

struct Notices {
  std::mutex mu;
  std::vector<nlohmann::json> got;
};

Notices& noticesOf(State& st) {
  static std::mutex mu;
  static std::map<State*, std::unique_ptr<Notices>> all;
  std::lock_guard lk(mu);
  auto& p = all[&st];
  if (!p) p = std::make_unique<Notices>();
  return *p;
}

// The keys every notice carries, with the JSON type each must have.
bool wellFormed(const nlohmann::json& b) {
  if (!b.is_object()) return false;
  for (const char* k :
       {"session", "device", "device_name", "sid", "title", "kind", "text", "tool", "provider", "project"})
    if (!b.contains(k) || !b[k].is_string()) return false;
  for (const char* k : {"req", "at"})
    if (!b.contains(k) || !b[k].is_number_integer()) return false;
  const auto& kind = b["kind"];
  return kind == "turn" || kind == "ask" || kind == "answer";
}

}  // namespace

void addXdRoutes(Router& r, State& st) {
  r.add("POST", "/vxm/v1/xd/notify", [&st](Request& req) {
    auto h = req.header("Authorization");
    if (!h || !base::hasPrefix(*h, "Bearer ") || base::trimSpace(h->substr(7)).empty())
      return errorReply(401, "unauthorized", "sign in first (vxm login)");
    auto body = base::jsonParse(req.body);
    if (!body || !wellFormed(*body)) return errorReply(400, "bad_request", "not a notice");
    auto& n = noticesOf(st);
    std::lock_guard lk(n.mu);
    n.got.push_back(std::move(*body));
    return jsonReply(200, nlohmann::json{{"ok", true}});
  });
  r.add("GET", "/_dev/xd/notices", [&st](Request&) {
    auto& n = noticesOf(st);
    std::lock_guard lk(n.mu);
    return jsonReply(200, nlohmann::json(n.got));
  });
}

}  // namespace devservice
