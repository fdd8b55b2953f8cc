// The box stream's upgrade at "/vxm/v1/connect", the admin routes that script the box, and the
// session preferences document.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "box.h"
#include "box_console.h"
#include "routes.h"

namespace devservice {

BoxChat* BoxWorld::find(const std::string& id) {
  for (BoxChat& c : chats)
    if (c.id == id) return &c;
  return nullptr;
}

BoxWorld& boxWorld() {
  static BoxWorld w;
  return w;
}

namespace {

std::string bearer(const Request& req) {
  auto h = req.header("Authorization");
  if (!h || !base::hasPrefix(*h, "Bearer ")) return {};
  return std::string(base::trimSpace(h->substr(7)));
}

Response unauthorized() { return errorReply(401, "unauthorized", "sign in first (vxm login)"); }

Response connectRoute(Request& req) {
  BoxWorld& w = boxWorld();
  std::string token = bearer(req);
  std::optional<UpgradeAnswer> scripted;
  int64_t drop = 0;
  std::string boxName, after101;
  {
    std::lock_guard lk(w.mu);
    w.upgradeTokens.push_back(token);
    if (!w.upgradeAnswers.empty()) {
      scripted = w.upgradeAnswers.front();
      w.upgradeAnswers.pop_front();
    }
  }
  if (token.empty()) return unauthorized();
  if (scripted) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (!scripted->error.empty()) body["error"] = scripted->error;
    if (!scripted->message.empty()) body["message"] = scripted->message;
    return jsonReply(scripted->status, body);
  }
  auto up = req.header("Upgrade");
  if (!up || *up != "vxm-stream/1") return errorReply(400, "bad_request", "Upgrade must be vxm-stream/1");
  std::string proto = req.queryParam("proto").value_or("");
  if (proto != "vxmd1" && proto != "pty1")
    return errorReply(404, "not_found", fmt::format("this box does not speak {}", base::quote(proto)));
  {
    std::lock_guard lk(w.mu);
    if (!w.drops.empty()) {
      drop = w.drops.front();
      w.drops.pop_front();
    }
    boxName = w.boxName;
    after101 = w.after101;
  }
  Response r;
  r.status = 101;
  r.headers.emplace_back("Upgrade", "vxm-stream/1");
  r.headers.emplace_back("Connection", "Upgrade");
  if (!boxName.empty()) r.headers.emplace_back("Vxm-Box", boxName);
  if (!after101.empty()) r.upgrade = [after101](Upgraded& u) { serveMisbehaving(u, after101); };
  else if (proto == "pty1") r.upgrade = [](Upgraded& u) { serveConsole(u); };
  else r.upgrade = [drop](Upgraded& u) { serveVxmd(u, drop); };
  return r;
}

Response bad(const std::string& msg) { return errorReply(400, "bad_request", msg); }

// How many copies a scripted answer asks for ("times", default 1): a whole number from 1 to
// 10000, so a wrong value is refused rather than thrown or queued without end.
std::optional<int> copiesOf(const nlohmann::json& v) {
  if (!v.contains("times")) return 1;
  const auto& t = v["times"];
  if (!t.is_number_integer() || t.get<int64_t>() < 1 || t.get<int64_t>() > 10000) return std::nullopt;
  return static_cast<int>(t.get<int64_t>());
}

std::vector<std::pair<std::string, std::string>> keysOf(const nlohmann::json& v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (v.is_object())
    for (auto& [k, val] : v.items()) out.emplace_back(k, val.is_string() ? val.get<std::string>() : val.dump());
  return out;
}

nlohmann::ordered_json chatJSON(const BoxChat& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["name"] = c.name;
  j["title"] = c.title;
  j["state"] = c.state;
  j["created"] = c.created;
  j["last"] = c.last;
  j["attached"] = c.attached;
  j["parent"] = c.parent;
  j["fork_of"] = c.forkOf;
  j["termq"] = c.termq;
  nlohmann::ordered_json turns = nlohmann::ordered_json::array();
  for (const BoxTurn& t : c.turns) {
    nlohmann::ordered_json tj;
    tj["turn"] = t.turn;
    tj["user"] = t.user;
    tj["reply"] = t.reply;
    tj["status"] = t.status;
    turns.push_back(tj);
  }
  j["turns"] = turns;
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (auto& [p, d] : chatFiles(c.id)) files[p] = d;
  j["files"] = files;
  return j;
}

// Whole-body scripting of the box; fields left out keep their value.
Response setBox(const Request& req) {
  auto parsed = base::jsonParse(req.body);
  if (!parsed || !parsed->is_object()) return bad("body must be a JSON object");
  const nlohmann::json& v = *parsed;
  BoxWorld& w = boxWorld();
  std::lock_guard lk(w.mu);
  try {
    for (auto& [k, val] : v.items()) {
      if (k == "box") w.boxName = val.get<std::string>();
      else if (k == "ext") w.ext = val.get<std::string>();
      else if (k == "list_extra") w.listExtra = val.get<std::string>();
      else if (k == "ready_code") w.readyCode = val.get<std::string>();
      else if (k == "after_101") {
        std::string how = val.get<std::string>();
        if (how != "" && how != "silent" && how != "trickle" && how != "huge")
          return bad("after_101 must be \"\", \"silent\", \"trickle\" or \"huge\"");
        w.after101 = how;
      } else if (k == "ready") {
        w.readyPreparing.clear();
        for (auto& m : val) w.readyPreparing.push_back(m.get<std::string>());
      } else if (k == "drops") {
        w.drops.clear();
        for (auto& n : val) w.drops.push_back(n.get<int64_t>());
      } else if (k == "upgrade") {
        w.upgradeAnswers.clear();
        for (auto& a : val) {
          UpgradeAnswer ua;
          ua.status = a.value("status", 503);
          ua.error = a.value("error", "");
          ua.message = a.value("message", "");
          auto times = copiesOf(a);
          if (!times) return bad("an upgrade answer's times must be a whole number from 1 to 10000");
          for (int i = 0; i < *times; i++) w.upgradeAnswers.push_back(ua);
        }
      } else if (k == "chats") {
        w.chats.clear();
        dropAllChatFiles();
        for (auto& c : val) {
          BoxChat bc;
          bc.id = c.at("id").get<std::string>();
          bc.name = c.value("name", "");
          bc.title = c.value("title", "");
          bc.state = c.value("state", "idle");
          bc.created = c.value("created", 0.0);
          bc.last = c.value("last", 0.0);
          bc.parent = c.value("parent", "");
          bc.forkOf = c.value("fork_of", "");
          bc.termq = c.value("termq", int64_t(0));
          if (c.contains("turns"))
            for (auto& t : c["turns"])
              bc.turns.push_back(BoxTurn{t.value("turn", static_cast<int>(bc.turns.size()) + 1), t.value("user", ""),
                                         t.value("reply", ""), t.value("status", "")});
          if (c.contains("files"))
            for (auto& [p, d] : c["files"].items()) seedChatFile(bc.id, p, d.get<std::string>());
          w.chats.push_back(std::move(bc));
        }
      } else {
        return bad(fmt::format("unknown field \"{}\"", k));
      }
    }
  } catch (const std::exception& e) {
    return bad(std::string("a field has the wrong shape: ") + e.what());
  }
  nlohmann::ordered_json ok;
  ok["ok"] = true;
  return jsonReply(200, ok);
}

// Queues one scripted turn for a chat (or, without "chat", for whichever chat runs a turn next).
Response addTurn(const Request& req) {
  auto parsed = base::jsonParse(req.body);
  if (!parsed || !parsed->is_object() || !parsed->contains("steps") || !(*parsed)["steps"].is_array())
    return bad("body must be {\"chat\": ID, \"steps\": [...]}");
  std::vector<TurnStep> steps;
  std::string chat;
  try {
    chat = parsed->value("chat", "");
    for (auto& s : (*parsed)["steps"]) {
      TurnStep t;
      t.kind = s.value("kind", "");
      t.keys = keysOf(s.value("keys", nlohmann::json::object()));
      t.payload = s.value("payload", "");
      t.sleepMs = s.value("sleep_ms", 0);
      t.drop = s.value("drop", false);
      steps.push_back(std::move(t));
    }
  } catch (const std::exception& e) {
    return bad(std::string("a step has the wrong shape: ") + e.what());
  }
  auto times = copiesOf(*parsed);
  if (!times) return bad("times must be a whole number from 1 to 10000");
  BoxWorld& w = boxWorld();
  std::lock_guard lk(w.mu);
  for (int i = 0; i < *times; i++) w.turnScripts[chat].push_back(steps);
  nlohmann::ordered_json ok;
  ok["ok"] = true;
  return jsonReply(200, ok);
}

Response getBox() {
  BoxWorld& w = boxWorld();
  std::lock_guard lk(w.mu);
  nlohmann::ordered_json j;
  j["box"] = w.boxName;
  j["ext"] = w.ext;
  j["after_101"] = w.after101;
  nlohmann::ordered_json chats = nlohmann::ordered_json::array();
  for (const BoxChat& c : w.chats) chats.push_back(chatJSON(c));
  j["chats"] = chats;
  j["upgrade_tokens"] = w.upgradeTokens;
  nlohmann::ordered_json rec = nlohmann::ordered_json::array();
  for (auto& f : w.received) rec.push_back(f);
  j["received"] = rec;
  return jsonReply(200, j);
}

Response resetBox() {
  BoxWorld& w = boxWorld();
  std::lock_guard lk(w.mu);
  w.boxName = "dev-box";
  w.ext = "attach-replay0,steps";
  w.upgradeAnswers.clear();
  w.drops.clear();
  w.readyPreparing.clear();
  w.readyCode.clear();
  w.after101.clear();
  w.listExtra.clear();
  w.chats.clear();
  dropAllChatFiles();
  w.nextChat = 1;
  w.turnScripts.clear();
  w.received.clear();
  w.upgradeTokens.clear();
  w.sessionPrefs = nullptr;
  resetConsoles();
  nlohmann::ordered_json ok;
  ok["ok"] = true;
  return jsonReply(200, ok);
}

// ---- session preferences ----

Response getPrefs(const Request& req) {
  if (bearer(req).empty()) return unauthorized();
  BoxWorld& w = boxWorld();
  std::lock_guard lk(w.mu);
  nlohmann::json j;
  j["prefs"] = w.sessionPrefs;
  return jsonReply(200, j);
}

Response putPrefs(const Request& req) {
  if (bearer(req).empty()) return unauthorized();
  auto parsed = base::jsonParse(req.body);
  if (!parsed || !parsed->is_object()) return bad("the preferences document must be a JSON object");
  BoxWorld& w = boxWorld();
  std::lock_guard lk(w.mu);
  w.sessionPrefs = *parsed;
  nlohmann::json j;
  j["ok"] = true;
  return jsonReply(200, j);
}

Response postPrefSessions(const Request& req) {
  if (bearer(req).empty()) return unauthorized();
  auto parsed = base::jsonParse(req.body);
  if (!parsed || !parsed->is_object() || !parsed->contains("ops") || !(*parsed)["ops"].is_array())
    return bad("body must be {\"ops\": [...]}");
  BoxWorld& w = boxWorld();
  std::lock_guard lk(w.mu);
  if (!w.sessionPrefs.is_object()) w.sessionPrefs = nlohmann::json::object();
  nlohmann::json& names = w.sessionPrefs["names"];
  if (!names.is_object()) names = nlohmann::json::object();
  for (auto& op : (*parsed)["ops"]) {
    if (!op.is_object() || !op.contains("key") || !op["key"].is_string()) return bad("each op needs a \"key\"");
    if (op.contains("name") && op["name"].is_string()) names[op["key"].get<std::string>()] = op["name"];
  }
  nlohmann::json j;
  j["ok"] = true;
  return jsonReply(200, j);
}

Response setPrefs(const Request& req) {
  auto parsed = base::jsonParse(req.body);
  if (!parsed) return bad("body is not JSON");
  BoxWorld& w = boxWorld();
  std::lock_guard lk(w.mu);
  w.sessionPrefs = *parsed;
  nlohmann::json j;
  j["ok"] = true;
  return jsonReply(200, j);
}

}  // namespace

void addBoxRoutes(Router& r, State& st) {
  boxWorld().persist = [&st] { st.persist(); };
  r.add("GET", "/vxm/v1/connect", [](Request& req) { return connectRoute(req); });
  r.add("GET", "/_dev/box", [](Request&) { return getBox(); });
  r.add("POST", "/_dev/box", [](Request& req) { return setBox(req); });
  r.add("POST", "/_dev/box/reset", [](Request&) { return resetBox(); });
  r.add("POST", "/_dev/box/turns", [](Request& req) { return addTurn(req); });
  addConsoleRoutes(r);
  r.add("POST", "/_dev/session-prefs", [](Request& req) { return setPrefs(req); });
  r.add("GET", "/api/session-prefs", [](Request& req) { return getPrefs(req); });
  r.add("PUT", "/api/session-prefs", [](Request& req) { return putPrefs(req); });
  r.add("POST", "/api/session-prefs/sessions", [](Request& req) { return postPrefSessions(req); });
}

}  // namespace devservice
