// Servers people publish on the service, stopped when nobody visits them for a while unless
// their owner keeps them running. Nothing runs here: a server is a record with a state, and a
// visit is what keeps it from its idle stop.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "routes.h"

namespace devservice {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Server {
  std::string name, owner;
  int64_t idleStopS = 600;
  bool keep = false;
  bool stopped = false;
  Clock::time_point lastVisit;
};

struct Servers {
  std::mutex mu;
  std::map<std::string, Server> byKey;  ///< "OWNER/NAME"

  // Stops each server that was not visited within its idle time and is not kept. Called
  // before every answer, so what a test sees has already been swept.
  void sweep() {
    const auto now = Clock::now();
    for (auto& [key, s] : byKey)
      if (!s.stopped && !s.keep && now - s.lastVisit >= std::chrono::seconds(s.idleStopS)) s.stopped = true;
  }
};

std::string userOf(const std::string& email) { return email.substr(0, email.find('@')); }

std::string autoStop(const Server& s) {
  if (s.keep) return "Idle stop is off: " + s.name + " keeps running until you stop it.";
  return "Idle stop is on: " + s.name + " stops after " + std::to_string(s.idleStopS) + " s without a visit.";
}

}  // namespace

void addServerRoutes(Router& r, State& st) {
  auto all = std::make_shared<Servers>();

  r.add("POST", "/_dev/servers", [all](Request& req) {
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
    Server s;
    s.name = body->value("name", "");
    s.owner = body->value("owner", "");
    if (auto it = body->find("idle_stop_s"); it != body->end() && it->is_number_integer())
      s.idleStopS = it->get<int64_t>();
    if (s.name.empty() || s.owner.empty()) return errorReply(400, "bad_request", "a server needs a name and an owner");
    s.lastVisit = Clock::now();
    std::lock_guard lk(all->mu);
    all->byKey[s.owner + "/" + s.name] = s;
    return jsonReply(200, json{{"name", s.name}, {"owner", s.owner}, {"state", "running"}});
  });

  r.add("GET", "/_dev/servers", [all](Request&) {
    std::lock_guard lk(all->mu);
    all->sweep();
    json list = json::array();
    for (const auto& [key, s] : all->byKey)
      list.push_back(
          {{"name", s.name}, {"owner", s.owner}, {"keep", s.keep}, {"state", s.stopped ? "stopped" : "running"}});
    return jsonReply(200, json{{"servers", list}});
  });

  r.add("POST", "/api/servers/{name}/keep", [all, &st](Request& req) {
    const std::string email = bearerEmail(st, req);
    if (email.empty()) return errorReply(401, "unauthorized", "sign in first (vxm login)");
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object() || !body->contains("keep") || !(*body)["keep"].is_boolean())
      return errorReply(400, "bad_request", "the body is {\"keep\": true or false, \"owner\": USER or \"\"}");
    const std::string me = userOf(email);
    std::string owner = body->value("owner", "");
    if (owner.empty()) owner = me;
    std::lock_guard lk(all->mu);
    all->sweep();
    auto it = all->byKey.find(owner + "/" + req.params["name"]);
    if (it == all->byKey.end()) return errorReply(404, "not_found", "no such server");
    Server& s = it->second;
    if (s.owner != me) return errorReply(403, "forbidden", "only the owner of " + s.name + " can change this");
    s.keep = (*body)["keep"].get<bool>();
    // The idle time counts again from now, as it would after a visit.
    s.lastVisit = Clock::now();
    return jsonReply(200, json{{"name", s.name},
                               {"owner", s.owner},
                               {"keep", s.keep},
                               {"state", s.stopped ? "stopped" : "running"},
                               {"auto_stop", autoStop(s)}});
  });

  auto visit = [all](Request& req) {
    std::lock_guard lk(all->mu);
    all->sweep();
    auto it = all->byKey.find(req.params["owner"] + "/" + req.params["name"]);
    if (it == all->byKey.end()) return errorReply(404, "not_found", "no such server");
    Server& s = it->second;
    if (s.stopped)
      return errorReply(503, "stopped",
                        s.name + " was stopped after " + std::to_string(s.idleStopS) + " s without a visit");
    s.lastVisit = Clock::now();
    Response resp;
    resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    resp.body = s.owner + "/" + s.name + " is running\n";
    return resp;
  };
  r.add("GET", "/s/{owner}/{name}", visit);
  r.add("GET", "/s/{owner}/{name}/{rest...}", visit);
}

}  // namespace devservice
