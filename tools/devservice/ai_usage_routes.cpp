// Stand-ins for the agent providers' usage endpoints that the usage reader calls when it is
// pointed here: each records the bearer it was sent and answers the reading a test set.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

// Keeps, for each State, the usage readings by endpoint and a list of the bearers presented, and
// serves them through three provider routes and a pair of admin routes. A POST to /_dev/ai-usage
// sets readings; a provider GET records its bearer, then answers 401, 404 or the stored reading;
// the admin GET returns both collections. The handlers hold the object's mutex while they touch
// either one.
struct AiUsage {
  std::mutex mu;
  std::map<std::string, nlohmann::json> readings;  ///< by endpoint: "claude", "codex", "grok"
  std::vector<nlohmann::json> seen;                ///< {"endpoint","bearer"}, oldest first
};

// The static mutex covers only finding or creating the entry. The unique_ptr keeps the object at
// one address as the map grows, so the reference stays good after the lock is released.
AiUsage& aiUsageOf(State& st) {
  static std::mutex mu;
  static std::map<State*, std::unique_ptr<AiUsage>> all;
  std::lock_guard lk(mu);
  auto& p = all[&st];
  if (!p) p = std::make_unique<AiUsage>();
  return *p;
}

}  // namespace

void addAiUsageRoutes(Router& r, State& st) {
  for (auto [name, path] : {std::pair{"claude", "/ai-usage/claude/usage"}, std::pair{"codex", "/ai-usage/codex/usage"},
                            std::pair{"grok", "/ai-usage/grok/billing"}}) {
    std::string endpoint = name;
    r.add("GET", path, [&st, endpoint](Request& req) {
      auto& u = aiUsageOf(st);
      auto h = req.header("Authorization");
      // 7 is the length of "Bearer ". A missing header or another scheme gives an empty bearer,
      // which is still recorded before the 401.
      std::string bearer = h && base::hasPrefix(*h, "Bearer ") ? std::string(base::trimSpace(h->substr(7))) : "";
      std::lock_guard lk(u.mu);
      u.seen.push_back({{"endpoint", endpoint}, {"bearer", bearer}});
      if (bearer.empty()) return errorReply(401, "unauthorized", "no bearer");
      auto it = u.readings.find(endpoint);
      if (it == u.readings.end()) return errorReply(404, "not_found", "no reading set");
      return jsonReply(200, it->second);
    });
  }
  r.add("POST", "/_dev/ai-usage", [&st](Request& req) {
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object()) return errorReply(400, "bad_request", "an object of readings");
    // The whole body is checked before anything is stored, so one bad key leaves the readings as
    // they were. Endpoints the body doesn't name keep theirs.
    for (const auto& [k, v] : body->items())
      if ((k != "claude" && k != "codex" && k != "grok") || !v.is_object())
        return errorReply(400, "bad_request", "unknown endpoint " + k);
    auto& u = aiUsageOf(st);
    std::lock_guard lk(u.mu);
    for (const auto& [k, v] : body->items()) u.readings[k] = v;
    return jsonReply(200, nlohmann::json{{"ok", true}});
  });
  r.add("GET", "/_dev/ai-usage", [&st](Request&) {
    auto& u = aiUsageOf(st);
    std::lock_guard lk(u.mu);
    return jsonReply(200, nlohmann::json{{"readings", u.readings}, {"seen", u.seen}});
  });
}

}  // namespace devservice
