// The routes behind vxm's service commands: approval cards with long polls, bug reports,
// social connections, invites, notifications and projects, shared chats, agent rooms, the
// sidebar's layout and usage; their state is one document kept in the state folder, so a
// restarted service still knows what it was sent. Test switches approve cards, fail routes
// and add chat messages and notifications.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One switched-on failure. The path is matched by prefix and an empty method matches all methods.
// A positive times is counted down on each match and the rule goes away at zero; a negative one is
// left as it is, so it lasts until the list is cleared.
struct FailRule {
  std::string prefix, method;
  int status = 503;
  int times = 1;  ///< -1: until cleared
};

// The state shared by the routes below. mu guards all the other fields, and changed is waited on
// with that same mutex. The failure rules sit beside doc and not in it, so they are not written to
// the file and are gone after a restart.
struct Cmds {
  std::mutex mu;
  std::condition_variable changed;
  bool loaded = false;
  // Stays empty when the service has no state folder; save() then skips the write but still wakes
  // the waiting polls.
  std::string file;
  json doc = json::object();
  std::vector<FailRule> fails;
};

// Built on the first call, which C++ makes thread-safe for a local static, and shared by all
// callers from then on.
Cmds& cmds() {
  static Cmds c;
  return c;
}

// Unix seconds from the system clock, for times that are stored or sent out. The waits in hold()
// use the steady clock instead, so a clock change does not stretch or cut them.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "now":0 marks a layout without a time of its own: the conversations route puts the current time
// into its answer when it finds 0 there, and leaves other values as they are.
json defaultLayout() {
  return json::parse(R"({"now":0,"counts":{"needs":0,"running":0},"sources":{"vxm":"ok","devices":"on"},
    "layout":{"chips":[{"id":"needs","label":"need you","n":0},{"id":"running","label":"running","n":0}],
    "today":null,"sections":[{"id":"recent","label":"Recent","n":0,"cap":null,"more":"","items":[]}],"foot":null}})");
}

json defaultUsage() {
  return json::parse(R"({"plan_name":"free","card_title":"This month","card_line":"Free plan",
    "lines":{"credits":"0 of 100 used","days":"resets in 30 days","box":"0 of 100 hours","storage":"0 MB of 10 GB",
    "chat":"0 files","chat_up":"0 MB uploaded"},"rows":[],"page_url":""})");
}

// The document with every part present; the caller holds the lock.
json& doc(State& st) {
  // Loading happens once, on the first call, so that call's State decides the folder. An absent
  // file, or one that does not parse to an object, leaves doc as the empty object, and the
  // defaults below then supply all of it.
  Cmds& c = cmds();
  if (!c.loaded) {
    c.loaded = true;
    if (!st.dir().empty()) {
      c.file = st.dir() + "/service-cmds.json";
      if (auto text = base::readFile(c.file)) {
        if (auto v = base::jsonParse(*text); v && v->is_object()) c.doc = *v;
      }
    }
    // The handlers index these parts without checking that they exist, so a part a handler relies
    // on needs a default here. That also lets a file written before a part was added still load.
    json defaults = {{"seq", 0},
                     {"cards", json::object()},
                     {"card_requests", json::object()},
                     {"bugs", json::array()},
                     {"social_on", true},
                     {"me", {{"id", "u_me"}, {"name", "Dev"}, {"email", "dev@vexmoor.test"}}},
                     {"people",
                      {{"connections", json::array()},
                       {"incoming", json::array()},
                       {"outgoing", json::array()},
                       {"blocked", json::array()}}},
                     {"invites", json::object()},
                     {"notifications", json::array()},
                     {"read_upto", 0},
                     {"projects", json::array()},
                     {"chats", json::array()},
                     {"messages", json::object()},
                     {"rooms", json::object()},
                     {"conversations", defaultLayout()},
                     {"usage", defaultUsage()}};
    // Fills in whole top-level parts only. A stored "people" without "blocked", for example, stays
    // without it, because nothing is merged below the first level.
    for (auto& [k, v] : defaults.items())
      if (!c.doc.contains(k)) c.doc[k] = v;
  }
  return c.doc;
}

// Call with the lock held, after the change is complete. Besides writing the file this is what
// wakes the long polls, so a handler that changes the document and skips it leaves them asleep
// until their time runs out. The result of the write is dropped: the request goes on with the
// state in memory.
void save() {
  Cmds& c = cmds();
  if (!c.file.empty()) (void)base::writeFileAtomic(c.file, base::jsonEncode(c.doc), 0600);
  c.changed.notify_all();
}

// One counter serves all prefixes and also the numeric ids of messages and notifications. With seq
// at 4, a new card becomes ap_5 and the chat after it c_6. It does not save, so the caller must do
// that once its own change is in.
std::string nextID(json& d, const char* prefix) {
  int64_t n = d["seq"].get<int64_t>() + 1;
  d["seq"] = n;
  return fmt::format("{}{}", prefix, n);
}

Response unauthorized() { return errorReply(401, "unauthorized", "sign in first (vxm login)"); }
Response bad(const std::string& msg) { return errorReply(400, "bad_request", msg); }
Response notFound(const std::string& msg) { return errorReply(404, "not_found", msg); }

bool hasBearer(const Request& req) {
  // 7 is the length of "Bearer ", and a header with nothing but blanks after it counts as no
  // token.
  auto h = req.header("Authorization");
  return h && base::hasPrefix(*h, "Bearer ") && !base::trimSpace(h->substr(7)).empty();
}

// Links in the answers are built from the Host header, so they point back to the address the
// client itself used.
std::string host(const Request& req) { return req.header("Host").value_or("127.0.0.1"); }

// A switched-on failure for this request, counted down; the caller holds the lock.
std::optional<Response> failing(const Request& req) {
  // The first matching rule in the order they were added wins. With times at 2, the first match
  // leaves 1 and the second reaches 0 and removes the rule. The reply is built before the erase
  // because erasing invalidates the iterator it reads from, and the function returns at once for
  // the same reason.
  auto& fails = cmds().fails;
  for (auto it = fails.begin(); it != fails.end(); ++it) {
    if (!base::hasPrefix(req.path, it->prefix) || (!it->method.empty() && it->method != req.method)) continue;
    Response r = errorReply(it->status, it->status == 404 ? "not_found" : "unavailable", "switched on by the test");
    if (it->times > 0 && --it->times == 0) fails.erase(it);
    return r;
  }
  return std::nullopt;
}

using Fn = std::function<Response(Request&, json& d, std::unique_lock<std::mutex>& lk)>;

// Every route: the failure switches first, then a token, then the handler under the lock.
Handler guarded(State& st, Fn fn) {
  // The returned handler keeps a reference to st, so st must outlive the router. Handlers run one
  // at a time under this lock, except while one waits in hold(). It is a unique_lock because the
  // condition variable has to release and retake it. Since the failure check comes first, a rule
  // also answers requests that carry no token.
  return [&st, fn = std::move(fn)](Request& req) {
    std::unique_lock lk(cmds().mu);
    if (auto f = failing(req)) return *f;
    if (!hasBearer(req)) return unauthorized();
    json& d = doc(st);
    return fn(req, d, lk);
  };
}

std::optional<json> bodyObject(const Request& req) {
  // An array, a number or text that does not parse all give nullopt. Handlers need an object
  // because json::value() throws on other types.
  auto v = base::jsonParse(req.body);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

int64_t queryInt(const Request& req, std::string_view name, int64_t def) {
  auto v = req.queryParam(name);
  // A minus sign is not a digit, so negative numbers fall back to def. The limit of 18 digits
  // keeps stoll in range: the largest int64_t has 19 digits, and a 19-digit number could overflow
  // it.
  if (!v || !base::allDigits(*v) || v->size() > 18) return def;
  return std::stoll(*v);
}

// Holds a long poll while `still` says so, at most `secs` seconds (and never past 25).
template <class Pred>
void hold(std::unique_lock<std::mutex>& lk, int64_t secs, Pred still) {
  // The deadline is fixed once, so wake-ups for unrelated changes do not extend the wait. A wait
  // of 60 becomes 25 and -5 becomes 0. The condition is tested before the first sleep and after
  // each wake-up. The lock is free during the sleep, so other requests may change the document:
  // callers must look things up again afterwards and not keep references or pointers into it
  // across this call. Nothing tells the caller whether time ran out.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::clamp<int64_t>(secs, 0, 25));
  while (still() && cmds().changed.wait_until(lk, until) != std::cv_status::timeout) {
  }
}

// ---- approval cards ----

Response newCard(Request& req, json& d) {
  auto body = bodyObject(req);
  if (!body) return bad("body must be a JSON object");
  json& cards = d["cards"];
  std::string head = body->value("head", ""), action = body->value("action", "");
  if (head.empty() && action.empty()) return bad("a card needs a head or an action");
  std::string key = body->value("key", "");
  // A key stands for one question. Asking again with the same key, head and action gives back the
  // open card; a different head or action cancels it and makes a new one. With key "k", head
  // "Deploy" and seq at 4, the first post makes ap_5, a repeat returns ap_5, and head "Deploy all"
  // cancels ap_5 and makes ap_6.
  if (!key.empty()) {
    for (auto& [id, card] : cards.items()) {
      if (card["state"] != "open" || card.value("key", "") != key) continue;
      if (card["head"] == head && card.value("action", "") == action) {
        // Marked on a copy, so the stored card keeps "existing" as false.
        json same = card;
        same["existing"] = true;
        return jsonReply(200, same);
      }
      // The save() further down wakes a poll still waiting on this card, which then sees
      // "cancelled".
      card["state"] = "cancelled";
    }
  }
  std::string id = nextID(d, "ap_");
  json card = {{"id", id},
               {"state", "open"},
               {"head", head.empty() ? action : head},
               {"lines", body->value("lines", json::array())},
               {"choices", body->value("choices", json::array())},
               {"result", ""},
               {"via", "vxm"},
               {"asker", "agent"},
               {"existing", false}};
  if (!key.empty()) card["key"] = key;
  if (!action.empty()) card["action"] = action;
  if (std::string kind = body->value("card_kind", ""); !kind.empty()) card["card_kind"] = kind;
  cards[id] = card;
  // The request is kept as it was sent, under the card's id, so it can be read back through the
  // /_dev/service-cmds document, including fields the card does not take over.
  d["card_requests"][id] = *body;
  save();
  return jsonReply(200, card);
}

Response getCard(Request& req, json& d, std::unique_lock<std::mutex>& lk) {
  std::string id = req.params["id"];
  if (!d["cards"].contains(id)) return notFound("no such card");
  // The poll lasts while the card is in the state the client names, "open" by default. If the card
  // is already in another state, or no wait is given, the answer comes at once. The condition
  // finds the card by id each time, since the document can change during the wait.
  std::string whileState = req.queryParam("while").value_or("open");
  hold(lk, queryInt(req, "wait", 0), [&] { return d["cards"][id]["state"] == whileState; });
  return jsonReply(200, d["cards"][id]);
}

Response listCards(Request& req, json& d) {
  bool all = req.queryParam("state").value_or("") == "all";
  // nlohmann::json keeps object keys sorted as text, so the list is in key order and not in order
  // of creation: ap_10 comes before ap_2. A state other than "all" lists the open cards.
  json list = json::array();
  for (auto& [id, card] : d["cards"].items())
    if (all || card["state"] == "open") list.push_back(card);
  return jsonReply(200, json{{"approvals", list}});
}

Response cardVerb(Request& req, json& d) {
  std::string id = req.params["id"], verb = req.params["verb"];
  if (!d["cards"].contains(id)) return notFound("no such card");
  auto body = bodyObject(req);
  if (!body) return bad("body must be a JSON object");
  json& card = d["cards"][id];
  // Progress leaves the state alone, so a poll waiting on that state wakes at the save, tests it
  // and goes on waiting. For a result, reopen outranks ok: both true gives "open", ok alone "done"
  // and neither "failed". An unknown verb returns before anything is changed or saved.
  if (verb == "cancel") {
    card["state"] = "cancelled";
  } else if (verb == "progress") {
    card["progress"] = body->value("text", "");
  } else if (verb == "result") {
    bool ok = body->value("ok", false);
    card["state"] = body->value("reopen", false) ? "open" : ok ? "done" : "failed";
    card["result"] = body->value("text", "");
  } else {
    return notFound("no such card action");
  }
  // "existing" only says something in the answer to the post that asked for the card, so it is
  // dropped from here on.
  card.erase("existing");
  save();
  return jsonReply(200, card);
}

// ---- bug reports ----

Response postBug(Request& req, json& d) {
  auto body = bodyObject(req);
  if (!body) return bad("a report is a JSON object");
  std::string url = "http://" + host(req) + "/admin/bugs#";
  std::string draft =
      body->contains("draft") && (*body)["draft"].is_string() ? (*body)["draft"].get<std::string>() : "";
  // A draft id makes sending a report repeatable: a second post with the same draft gets the first
  // report's id with again set and status 200, and nothing is stored. A report without a draft, or
  // with one that is not text, is stored as new each time and answered with 201.
  if (!draft.empty()) {
    for (const auto& r : d["bugs"])
      if (r["report"].value("draft", "") == draft)
        return jsonReply(200, json{{"id", r["id"]}, {"url", url + r["id"].get<std::string>()}, {"again", true}});
  }
  std::string id = "br_" + base::randomHex(6);
  d["bugs"].push_back({{"id", id}, {"report", *body}});
  save();
  return jsonReply(201, json{{"id", id}, {"url", url + id}, {"again", false}});
}

// ---- social ----

json* findPerson(json& list, const std::string& id) {
  // The pointer leads into the array itself, so it goes stale as soon as the list is replaced or
  // grows. It is null when nobody has this id.
  for (auto& p : list)
    if (p.value("id", "") == id) return &p;
  return nullptr;
}

Response me(Request& req, json& d) {
  // With social_on set to false in the document this answers as if the route did not exist. Other
  // handlers here do not look at that switch.
  if (!d["social_on"].get<bool>()) return notFound("no such route");
  if (req.method == "PATCH") {
    auto body = bodyObject(req);
    // Indexing a non-const object creates a null for an absent key, so an absent name and one of
    // the wrong type fail the same test. Other handlers check their bodies the same way.
    if (!body || !(*body)["name"].is_string()) return bad("body must be {\"name\": NAME}");
    d["me"]["name"] = (*body)["name"];
    save();
  }
  return jsonReply(200, d["me"]);
}

Response makeInvite(Request& req, json& d) {
  auto body = bodyObject(req);
  if (!body) return bad("body must be a JSON object");
  std::string id = nextID(d, "inv_"), token = "vxi_" + base::randomHex(12);
  // 7 * 86400 = 604800 seconds, so seven days from now in Unix time.
  int64_t expires = now() + 7 * 86400;
  // Stored under the token because that is all lookInvite gets to search by. "from" is a copy of
  // the profile, so a later change of name does not alter invites already made.
  d["invites"][token] = {{"id", id}, {"email", body->value("email", "")}, {"from", d["me"]}};
  save();
  return jsonReply(200,
                   json{{"id", id}, {"link", "http://" + host(req) + "/invite?invite=" + token}, {"expires", expires}});
}

Response lookInvite(Request& req, json& d) {
  auto body = bodyObject(req);
  std::string token = body ? body->value("token", "") : "";
  if (!d["invites"].contains(token)) return notFound("no such invite");
  const json& inv = d["invites"][token];
  return jsonReply(200, json{{"id", inv["id"]}, {"from", inv["from"]}});
}

Response personVerb(Request& req, json& d) {
  json& people = d["people"];
  std::string id = req.params["id"];
  // Serves three routes: DELETE on a connection, and POST and DELETE on blocks. Only the POST
  // carries the id in its body; the others have it in the path.
  if (req.path.find("/blocks") != std::string::npos && req.method == "POST") {
    auto body = bodyObject(req);
    id = body ? body->value("id", "") : "";
  }
  json* p = findPerson(people["connections"], id);
  json* blocked = findPerson(people["blocked"], id);
  if (!p && !blocked) return notFound("no such person");
  // Copied before drop() runs, because drop() replaces the arrays that p and blocked point into.
  json person = p ? *p : *blocked;
  auto drop = [&](json& list) {
    json kept = json::array();
    for (auto& x : list)
      if (x.value("id", "") != id) kept.push_back(x);
    list = kept;
  };
  bool blocks = req.path.find("/blocks") != std::string::npos;
  // Removing the connection is common to all three routes. Blocking therefore moves a person from
  // connections to blocked, and unblocking takes them out of blocked without making them a
  // connection again.
  drop(people["connections"]);
  if (blocks && req.method == "POST") {
    // Removing first keeps a person who is blocked twice from being listed twice.
    drop(people["blocked"]);
    people["blocked"].push_back(person);
  } else if (blocks) {
    drop(people["blocked"]);
  }
  save();
  return jsonReply(200, json::object());
}

Response notifications(Request& req, json& d, std::unique_lock<std::mutex>& lk) {
  if (req.method == "POST") {
    auto body = bodyObject(req);
    if (!body || !(*body)["upto"].is_number_integer()) return bad("body must be {\"upto\": ID}");
    d["read_upto"] = (*body)["upto"];
    save();
    return jsonReply(200, json::object());
  }
  int64_t after = queryInt(req, "after", 0);
  // Run again after the wait, since the list may have grown meanwhile. "after" is exclusive: with
  // ids 3 and 7, after=3 gives only 7. If time runs out the answer is an empty list and not an
  // error.
  auto newer = [&] {
    json out = json::array();
    for (const auto& n : d["notifications"])
      if (n.value("id", int64_t(0)) > after) out.push_back(n);
    return out;
  };
  hold(lk, queryInt(req, "wait", 0), [&] { return newer().empty(); });
  return jsonReply(200, json{{"notifications", newer()}});
}

Response projects(Request& req, json& d) {
  // Whether the route has a {p} tells listing and creating apart from work on one project. The
  // list and create routes have no such parameter, hence the count() test.
  std::string p = req.params.count("p") ? req.params["p"] : "";
  if (p.empty() && req.method == "GET") return jsonReply(200, json{{"projects", d["projects"]}});
  if (p.empty()) {
    auto body = bodyObject(req);
    if (!body || !(*body)["name"].is_string()) return bad("body must be {\"name\", \"repo\"}");
    json proj = {{"id", nextID(d, "p_")},
                 {"name", (*body)["name"]},
                 {"repo", body->value("repo", "")},
                 {"role", "owner"},
                 {"state", "active"}};
    d["projects"].push_back(proj);
    save();
    return jsonReply(200, proj);
  }
  for (auto& proj : d["projects"]) {
    // A project answers to its id or its name, and the first match in the list wins. A verb has no
    // effect of its own; it is only noted in "last".
    if (proj.value("id", "") != p && proj.value("name", "") != p) continue;
    if (req.method == "GET") return jsonReply(200, proj);
    proj["last"] = req.params["verb"];
    save();
    return jsonReply(200, json::object());
  }
  return notFound("no such project");
}

// ---- shared chats ----

json* findChat(json& d, const std::string& id) {
  // Points into the chats array, so it must not be used after a chat is added or after a wait in
  // hold(). Null means there is no such chat.
  for (auto& c : d["chats"])
    if (c.value("id", "") == id) return &c;
  return nullptr;
}

json chatMessages(json& d, const std::string& id) {
  // Returns a copy of the list, and gives a chat that has no messages yet an empty one.
  json& all = d["messages"];
  if (!all.contains(id)) all[id] = json::array();
  return all[id];
}

void addMessage(json& d, const std::string& chat, json msg) {
  // Message ids are plain numbers, because paging compares them, and they rise across all chats
  // since seq is shared. An id already in msg is overwritten, but a "created" is kept, so a test
  // can date a message itself. The text fields are filled in so readers find them present. The
  // caller saves.
  int64_t id = d["seq"].get<int64_t>() + 1;
  d["seq"] = id;
  msg["id"] = id;
  if (!msg.contains("created")) msg["created"] = now();
  for (const char* k : {"name", "agent", "kind", "body"})
    if (!msg.contains(k)) msg[k] = "";
  if (!d["messages"].contains(chat)) d["messages"][chat] = json::array();
  d["messages"][chat].push_back(std::move(msg));
}

Response chats(Request& req, json& d) {
  if (req.method == "GET") {
    json list = json::array();
    // The defaults cover chats that lack a field: newRoom, for one, stores none called "unread".
    for (const auto& c : d["chats"])
      list.push_back({{"id", c["id"]},
                      {"title", c.value("title", "")},
                      {"state", c.value("state", "active")},
                      {"unread", c.value("unread", 0)}});
    return jsonReply(200, json{{"chats", list}});
  }
  auto body = bodyObject(req);
  if (!body || !(*body)["with"].is_array()) return bad("body must be {\"title\", \"with\": [ids]}");
  std::string id = nextID(d, "c_");
  d["chats"].push_back({{"id", id},
                        {"title", body->value("title", "")},
                        {"state", "active"},
                        {"with", (*body)["with"]},
                        {"members", json::array()},
                        {"agents", json::array()},
                        {"pending_asks", json::array()}});
  save();
  return jsonReply(200, json{{"id", id}});
}

Response chat(Request& req, json& d) {
  json* c = findChat(d, req.params["c"]);
  if (!c) return notFound("no such chat");
  return jsonReply(200, *c);
}

Response messages(Request& req, json& d, std::unique_lock<std::mutex>& lk) {
  std::string id = req.params["c"];
  json* c = findChat(d, id);
  if (!c) return notFound("no such chat");
  if (req.method == "POST") {
    auto body = bodyObject(req);
    if (!body || !(*body)["body"].is_string()) return bad("body must be {\"body\": TEXT}");
    std::string text = (*body)["body"];
    addMessage(d, id, {{"name", d["me"]["name"]}, {"body", text}});
    json asks = json::array();
    // Each agent whose "@slug" occurs in the text gets an ask. It is "taken" at once if the agent
    // is mine or lets members ask, otherwise "pending". The asks are part of the answer only.
    for (const auto& ag : (*c)["agents"]) {
      std::string slug = ag.value("slug", "");
      if (slug.empty() || text.find("@" + slug) == std::string::npos) continue;
      bool mine = ag.value("mine", false);
      asks.push_back(
          {{"agent", slug}, {"state", mine || ag.value("ask_policy", "owner") == "members" ? "taken" : "pending"}});
    }
    // A room and its chat share one id, so a message starting with "+" in a room's chat also
    // becomes a task. In a room with two tasks, "+ fix tests" adds number 3 with the title "fix
    // tests". Raising rev is what lets a poll on the room return after the save.
    if (base::hasPrefix(text, "+") && d["rooms"].contains(id)) {
      json& room = d["rooms"][id];
      int64_t num = static_cast<int64_t>(room["tasks"].size()) + 1;
      room["tasks"].push_back({{"num", num},
                               {"title", std::string(base::trimSpace(text.substr(1)))},
                               {"state", "open"},
                               {"asker", d["me"]["name"]},
                               {"said", ""},
                               {"reviewer", ""}});
      room["rev"] = room["rev"].get<int64_t>() + 1;
    }
    save();
    return jsonReply(200, json{{"asks", asks}});
  }
  // Both bounds are exclusive, and before=0 means no upper bound.
  int64_t after = queryInt(req, "after", 0), before = queryInt(req, "before", 0), limit = queryInt(req, "limit", 50);
  std::string since = req.queryParam("since").value_or("");
  if (base::hasPrefix(since, "id:")) since = since.substr(3);
  bool sinceUnix = base::hasPrefix(since, "unix:");
  if (sinceUnix) since = since.substr(5);
  // A bare number can be an id or a time: from 1000000000 up it is read as Unix seconds. So
  // since=42 skips ids up to 42, while since=1700000000 skips messages created up to that second.
  // Text that is not a number gives 0, which turns the filter off.
  int64_t sinceN = base::allDigits(since) && since.size() < 19 ? std::stoll(since) : 0;
  if (!sinceUnix && sinceN >= 1000000000) sinceUnix = true;
  auto page = [&] {
    json out = json::array();
    for (const auto& m : chatMessages(d, id)) {
      int64_t mid = m["id"].get<int64_t>();
      if (mid <= after || (before > 0 && mid >= before)) continue;
      if (sinceN > 0 && (sinceUnix ? m.value("created", int64_t(0)) <= sinceN : mid <= sinceN)) continue;
      out.push_back(m);
    }
    return out;
  };
  // Polling needs a wait parameter, and it ends as soon as one message passes the filters.
  if (req.queryParam("wait")) hold(lk, queryInt(req, "wait", 0), [&] { return page().empty(); });
  json all = page();
  bool more = static_cast<int64_t>(all.size()) > limit;
  json out = json::array();
  // Keeps the newest messages when there are too many. With 70 matches and a limit of 50 the loop
  // starts at 20 and has_more is true; the client gets the older ones by sending next_before as
  // before.
  for (size_t i = more ? all.size() - static_cast<size_t>(limit) : 0; i < all.size(); i++) out.push_back(all[i]);
  int64_t nextBefore = out.empty() ? 0 : out.front()["id"].get<int64_t>();
  // An empty page hands back the client's own "after", so its position does not jump back to 0.
  int64_t nextAfter = out.empty() ? after : out.back()["id"].get<int64_t>();
  return jsonReply(200,
                   json{{"messages", out}, {"next_before", nextBefore}, {"next_after", nextAfter}, {"has_more", more}});
}

Response chatAction(Request& req, json& d) {
  json* c = findChat(d, req.params["c"]);
  if (!c) return notFound("no such chat");
  auto body = bodyObject(req);
  // Only a DELETE may come without a body. The branches that read body unguarded are limited to
  // POST, so this check is what makes that valid.
  if (req.method != "DELETE" && !body) return bad("body must be a JSON object");
  std::string what = req.params["what"];
  if (what == "agents" && req.method == "POST") {
    std::string name = body->value("name", "");
    // The slug is what messages() looks for after "@". The name "Code Helper" becomes
    // "code-helper", and an agent without a name gets "dev".
    std::string slug = base::lower(name.empty() ? "dev" : name);
    for (char& ch : slug)
      if (ch == ' ') ch = '-';
    (*c)["agents"].push_back({{"id", nextID(d, "ag_")},
                              {"name", name.empty() ? "Dev" : name},
                              {"slug", slug},
                              {"mine", true},
                              {"ask_policy", body->value("ask_policy", "owner")},
                              {"runs_on", "your box"},
                              {"pays", "you"},
                              {"sees", json::array({"this chat"})},
                              {"who_can_ask", "you"}});
    save();
    return jsonReply(200, json{{"slug", slug}});
  }
  if (what == "agents") {
    // The remaining agents route is the DELETE, with the agent's id in rest. An unknown id leaves
    // the list as it was and still answers 200.
    json kept = json::array();
    for (auto& ag : (*c)["agents"])
      if (ag.value("id", "") != req.params["rest"]) kept.push_back(ag);
    (*c)["agents"] = kept;
  } else {
    // Other actions are only recorded, so a test can see what was sent. push_back turns the null
    // that indexing creates into an array, so the first action needs no setup.
    json act = {{"what", what}, {"rest", req.params["rest"]}};
    if (body) act["body"] = *body;
    (*c)["actions"].push_back(act);
  }
  save();
  return jsonReply(200, json::object());
}

// ---- rooms ----

json newRoomState() {
  // rev starts at 1 and grows with each change. The room poll compares against it, so code that
  // changes a room must raise it before saving.
  return json{{"rev", 1},
              {"preview", ""},
              {"line", ""},
              {"paused", false},
              {"waiting", true},
              {"floor", {{"agent", ""}, {"task", 0}, {"since", 0}, {"queue", json::array()}}},
              {"tasks", json::array()},
              {"agents", json::array()}};
}

Response newRoom(Request& req, json& d) {
  auto body = bodyObject(req);
  if (!body || !(*body)["name"].is_string() || !(*body)["people"].is_array())
    return bad("body must be {\"name\", \"people\"}");
  std::string name = (*body)["name"], id = nextID(d, "r_");
  // The chat goes under the room's own id, which is what makes the chat routes work for rooms.
  d["chats"].push_back({{"id", id},
                        {"title", name},
                        {"state", "active"},
                        {"members", json::array()},
                        {"agents", json::array()},
                        {"pending_asks", json::array()}});
  json room = newRoomState();
  room["agents"].push_back({{"id", "ag_me"}, {"name", "Dev"}, {"role", "builder"}, {"mine", "true"}});
  d["rooms"][id] = room;
  json links = json::array();
  for (const auto& p : (*body)["people"])
    links.push_back(
        {{"who", p.value("who", "")}, {"link", "http://" + host(req) + "/invite?invite=vxi_" + base::randomHex(8)}});
  save();
  return jsonReply(200, json{{"room", id}, {"repo", "dev/" + name}, {"links", links}});
}

Response proposal(Request& req, json&) {
  if (req.params["verb"] == "no") return jsonReply(200, json::object());
  return jsonReply(200, json{{"repo", "dev/" + req.params["id"]}, {"links", json::array()}});
}

Response room(Request& req, json& d, std::unique_lock<std::mutex>& lk) {
  std::string id = req.params["r"];
  if (!d["rooms"].contains(id)) return notFound("no such room");
  // The client sends the rev it last saw, and the poll lasts while the room still has it. A client
  // at rev 3 gets its answer once a new task makes it 4. Without a rev the default of -1 does not
  // match a room counted up from 1, so the answer comes at once.
  int64_t rev = queryInt(req, "rev", -1);
  if (req.queryParam("wait")) hold(lk, queryInt(req, "wait", 0), [&] { return d["rooms"][id]["rev"] == rev; });
  return jsonReply(200, d["rooms"][id]);
}

Response roomAction(Request& req, json& d) {
  std::string id = req.params["r"];
  if (!d["rooms"].contains(id)) return notFound("no such room");
  json& room = d["rooms"][id];
  auto body = bodyObject(req);
  if (!body) return bad("body must be a JSON object");
  std::string what = req.params["what"], rest = req.params.count("rest") ? req.params["rest"] : "";
  json reply = json::object();
  if (what == "tasks" && rest.empty()) {
    int64_t num = static_cast<int64_t>(room["tasks"].size()) + 1;
    room["tasks"].push_back({{"num", num},
                             {"title", body->value("title", "")},
                             {"state", "open"},
                             {"asker", d["me"]["name"]},
                             {"said", ""},
                             {"reviewer", ""}});
    reply = {{"num", num}, {"state", "open"}};
  } else if (what == "tasks") {
    bool found = false;
    // Task numbers are compared as text, so "3" finds task 3 but "03" does not. An unknown number
    // returns before rev is raised, and polls stay asleep.
    for (auto& t : room["tasks"])
      if (std::to_string(t.value("num", int64_t(0))) == rest) {
        t["state"] = body->value("state", "open");
        found = true;
      }
    if (!found) return notFound("no such task");
  } else if (what == "do" && (rest == "pause" || rest == "resume")) {
    room["paused"] = rest == "pause";
  } else {
    room["last_do"] = {{"what", rest}, {"body", *body}};
  }
  room["rev"] = room["rev"].get<int64_t>() + 1;
  save();
  return jsonReply(200, reply);
}

// ---- admin ----

Response adminApprove(Request& req, State& st) {
  // Takes the lock itself and does not go through guarded(), so neither a token nor the failure
  // rules apply. The default state "approved" ends a poll that waits while the card is open.
  std::lock_guard lk(cmds().mu);
  json& d = doc(st);
  std::string id = req.params["id"];
  if (!d["cards"].contains(id)) return notFound("no such card");
  auto body = bodyObject(req).value_or(json::object());
  json& card = d["cards"][id];
  card["state"] = body.value("state", "approved");
  if (body.contains("strong") && body["strong"].is_boolean()) card["strong"] = body["strong"];
  if (body.contains("answer")) card["answer"] = body["answer"];
  if (body.contains("result")) card["result"] = body["result"];
  save();
  return jsonReply(200, card);
}

Response adminFail(Request& req) {
  auto body = bodyObject(req);
  if (!body) return bad("body must be a JSON object");
  std::lock_guard lk(cmds().mu);
  if (body->value("clear", false)) {
    cmds().fails.clear();
    return jsonReply(200, json{{"rules", 0}});
  }
  FailRule r;
  // value() throws when a key is present with a type it cannot convert, such as a status given as
  // text; here that becomes a 400.
  try {
    r.prefix = body->value("path", "");
    r.method = body->value("method", "");
    r.status = body->value("status", 503);
    r.times = body->value("times", 1);
  } catch (const std::exception&) {
    return bad("path and method are text, status and times numbers");
  }
  // An empty prefix would match every path. A times of 0 is refused because failing() only counts
  // down positive values, so such a rule would not run out.
  if (r.prefix.empty() || r.times == 0 || r.status < 100 || r.status > 599)
    return bad("needs path, a status and times");
  cmds().fails.push_back(r);
  return jsonReply(200, json{{"rules", cmds().fails.size()}});
}

Response adminDoc(Request& req, State& st) {
  std::lock_guard lk(cmds().mu);
  json& d = doc(st);
  if (req.method == "POST") {
    auto body = bodyObject(req);
    if (!body) return bad("body must be a JSON object");
    // Replaces whole top-level parts: posting {"projects": []} empties the projects and leaves the
    // rest alone. The save also wakes the long polls, which then test the new content.
    for (auto& [k, v] : body->items()) d[k] = v;
    save();
  }
  return jsonReply(200, d);
}

Response adminMessage(Request& req, State& st) {
  auto body = bodyObject(req);
  if (!body) return bad("body must be a JSON object");
  std::lock_guard lk(cmds().mu);
  json& d = doc(st);
  // The presence of "chat" decides between a chat message and a notification. Both take their id
  // from seq, so the seq in the answer is the id just given.
  if (body->contains("chat")) {
    std::string chat = body->value("chat", "");
    if (!findChat(d, chat)) return notFound("no such chat");
    json msg = *body;
    msg.erase("chat");
    addMessage(d, chat, msg);
  } else {
    json n = *body;
    n["id"] = d["seq"].get<int64_t>() + 1;
    d["seq"] = n["id"];
    if (!n.contains("created")) n["created"] = now();
    d["notifications"].push_back(n);
  }
  save();
  return jsonReply(200, json{{"seq", d["seq"]}});
}

}  // namespace

// For handlers that need the document but do not wait; they get the same failure rules, token
// check and lock as the routes here.
Handler serviceDocRoute(State& st, std::function<Response(Request&, nlohmann::json&)> fn) {
  return guarded(st, [fn = std::move(fn)](Request& req, json& d, std::unique_lock<std::mutex>&) { return fn(req, d); });
}

// Runs fn under the lock without a token or failure rules. fn must not call anything that takes
// the lock again, as injectedFailure() does, because std::mutex is not recursive. If it changes
// the document it has to call serviceDocSave() itself.
Response serviceDocAdmin(State& st, const std::function<Response(nlohmann::json&)>& fn) {
  std::lock_guard lk(cmds().mu);
  return fn(doc(st));
}

Handler serviceDocWaitRoute(State& st,
                            std::function<Response(Request&, nlohmann::json&, std::unique_lock<std::mutex>&)> fn) {
  return guarded(st, std::move(fn));
}

// lk must be the lock that serviceDocWaitRoute() passed to the handler, since the wait is tied to
// that mutex. still runs with the lock held.
void serviceDocHold(std::unique_lock<std::mutex>& lk, int64_t secs, const std::function<bool()>& still) {
  hold(lk, secs, still);
}

std::string serviceDocID(nlohmann::json& d, const char* prefix) { return nextID(d, prefix); }

void serviceDocSave() { save(); }

// Keys in extra win over the defaults. It should not carry an "id", or the returned id would no
// longer find the chat. The caller saves.
std::string serviceDocChat(nlohmann::json& d, const std::string& title, const nlohmann::json& extra) {
  std::string id = nextID(d, "c_");
  json c = {{"id", id},
            {"title", title},
            {"state", "active"},
            {"with", json::array()},
            {"members", json::array()},
            {"agents", json::array()},
            {"pending_asks", json::array()}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  d["chats"].push_back(std::move(c));
  return id;
}

void addServiceCmdRoutes(Router& r, State& st) {
  // Adapts handlers that do not wait, which take no lock, to the three-argument form guarded()
  // expects.
  auto plain = [&st](auto f) {
    return guarded(st, [f](Request& req, json& d, std::unique_lock<std::mutex>&) { return f(req, d); });
  };
  r.add("POST", "/api/approvals", plain(newCard));
  r.add("GET", "/api/approvals", plain(listCards));
  r.add("GET", "/api/approvals/{id}", guarded(st, getCard));
  r.add("POST", "/api/approvals/{id}/{verb}", plain(cardVerb));
  r.add("POST", "/api/bug-reports", plain(postBug));
  r.add("GET", "/api/social/me", plain(me));
  r.add("PATCH", "/api/social/me", plain(me));
  r.add("GET", "/api/social/connections", plain([](Request&, json& d) { return jsonReply(200, d["people"]); }));
  r.add("DELETE", "/api/social/connections/{id}", plain(personVerb));
  r.add("POST", "/api/social/blocks", plain(personVerb));
  r.add("DELETE", "/api/social/blocks/{id}", plain(personVerb));
  r.add("POST", "/api/social/invites", plain(makeInvite));
  r.add("POST", "/api/social/invites/look", plain(lookInvite));
  r.add("POST", "/api/social/invites/{id}/{verb}",
        plain([](Request&, json&) { return jsonReply(200, json::object()); }));
  r.add("GET", "/api/social/notifications", guarded(st, notifications));
  r.add("POST", "/api/social/notifications", guarded(st, notifications));
  r.add("GET", "/api/social/projects", plain(projects));
  r.add("POST", "/api/social/projects", plain(projects));
  r.add("GET", "/api/social/projects/{p}", plain(projects));
  r.add("POST", "/api/social/projects/{p}/{verb}", plain(projects));
  r.add("GET", "/api/social/chats", plain(chats));
  r.add("POST", "/api/social/chats", plain(chats));
  r.add("GET", "/api/social/chats/{c}", plain(chat));
  r.add("GET", "/api/social/chats/{c}/messages", guarded(st, messages));
  r.add("POST", "/api/social/chats/{c}/messages", guarded(st, messages));
  r.add("POST", "/api/social/chats/{c}/{what}", plain(chatAction));
  r.add("POST", "/api/social/chats/{c}/{what}/{rest...}", plain(chatAction));
  r.add("DELETE", "/api/social/chats/{c}/{what}/{rest}", plain(chatAction));
  r.add("POST", "/api/social/asks/{a}/{verb}", plain([](Request&, json&) { return jsonReply(200, json::object()); }));
  r.add("POST", "/api/social/rooms", plain(newRoom));
  r.add("GET", "/api/social/rooms/{r}", guarded(st, room));
  r.add("POST", "/api/social/rooms/{r}/{what}", plain(roomAction));
  r.add("POST", "/api/social/rooms/{r}/{what}/{rest}", plain(roomAction));
  r.add("POST", "/api/social/proposals/{id}/{verb}", plain(proposal));
  r.add("GET", "/api/conversations", plain([](Request&, json& d) {
          // Works on a copy, so the filled-in time goes out with the answer and the stored 0
          // remains for the next request.
          json v = d["conversations"];
          if (v.is_object() && v.value("now", int64_t(0)) == 0) v["now"] = now();
          return jsonReply(200, v);
        }));
  r.add("GET", "/api/usage", plain([](Request&, json& d) { return jsonReply(200, d["usage"]); }));
  // The /_dev routes are added without guarded(), so a failure rule here cannot block the request
  // that clears it.
  r.add("POST", "/_dev/approvals/{id}", [&st](Request& req) { return adminApprove(req, st); });
  r.add("POST", "/_dev/fail", [](Request& req) { return adminFail(req); });
  r.add("GET", "/_dev/service-cmds", [&st](Request& req) { return adminDoc(req, st); });
  r.add("POST", "/_dev/service-cmds", [&st](Request& req) { return adminDoc(req, st); });
  r.add("POST", "/_dev/social/add", [&st](Request& req) { return adminMessage(req, st); });
}

// For routes that do not go through guarded(). A match uses up one of the rule's times, so ask
// once per request, and not with the lock already held.
std::optional<Response> injectedFailure(const Request& req) {
  std::lock_guard lk(cmds().mu);
  return failing(req);
}

}  // namespace devservice
