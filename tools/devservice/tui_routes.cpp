// The routes the full-screen client reads besides the box: the account's theme, the person's
// pod and direct messages with its people, mail and the calendar. Their state is the "tui" part
// of the service commands' document, so a restarted service keeps it; a part set to null is a
// service without that feature, which answers 404.
#include <algorithm>
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "plat/sysinfo.h"
#include "routes.h"

namespace devservice {

namespace {

using json = nlohmann::json;

struct ThemeName {
  const char* id;
  const char* name;
};
// The order here is the order of the "themes" list a client receives.
constexpr ThemeName kThemes[] = {{"frost", "Frost"},      {"amber", "Amber"}, {"lourmarin", "Lourmarin"},
                                 {"lilies", "Lilies"},    {"riso", "Riso"},   {"paper", "Paper"},
                                 {"graphite", "Graphite"}};

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "theme" and "name" must match an entry of kThemes. "at" stays 0 until a theme is set through a
// PUT.
json defaultTheme() {
  json ids = json::array();
  for (const auto& t : kThemes) ids.push_back(t.id);
  return {{"theme", "frost"}, {"scheme", "system"}, {"name", "Frost"}, {"at", 0}, {"themes", ids}};
}

// The "tui" part with every piece present; pods, mail and the calendar are off until seeded.
json& tui(json& d) {
  json& t = d["tui"];
  if (!t.is_object()) t = json::object();
  json defaults = {{"theme", defaultTheme()}, {"pods", nullptr},       {"mail", nullptr},        {"cal", nullptr},
                   {"acts", json::array()},   {"sent", json::array()}, {"nonces", json::array()}};
  // Only an absent key gets its default. A key present with null is left alone, since that is how
  // a feature is turned off.
  for (auto& [k, v] : defaults.items())
    if (!t.contains(k)) t[k] = v;
  return t;
}

Response bad(const std::string& code, const std::string& msg) { return errorReply(400, code, msg); }
Response off(const char* what) {
  return errorReply(404, "not_found", std::string(what) + " is not on for this account");
}

// Gives nothing both for text that does not parse and for JSON that is not an object, such as [1].
std::optional<json> bodyObject(const Request& req) {
  auto v = base::jsonParse(req.body);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

// An absent key and a value that is not a string both read as "", so callers need only one check
// for the two.
std::string str(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- theme ----

Response theme(Request& req, json& d) {
  json& t = tui(d);
  if (t["theme"].is_null()) return off("the account theme");
  if (req.method == "GET") return jsonReply(200, t["theme"]);
  auto body = bodyObject(req);
  if (!body) return bad("bad_request", "body must be a JSON object");
  // Changes are made on a copy that is stored after both fields pass, so a valid theme sent with a
  // bad scheme changes nothing.
  json next = t["theme"];
  if (body->contains("theme")) {
    const json& id = (*body)["theme"];
    auto it = std::find_if(std::begin(kThemes), std::end(kThemes),
                           [&](const ThemeName& n) { return id.is_string() && id == n.id; });
    if (it == std::end(kThemes)) return bad("unknown_theme", "no such theme");
    // Id and name are set together from the table, so they cannot disagree.
    next["theme"] = it->id;
    next["name"] = it->name;
  }
  if (body->contains("scheme")) {
    const json& s = (*body)["scheme"];
    if (!s.is_string() || (s != "system" && s != "light" && s != "dark"))
      return bad("bad_scheme", "the scheme is system, light or dark");
    next["scheme"] = s;
  }
  // Updated by each accepted PUT, even one that names neither field.
  next["at"] = now();
  t["theme"] = next;
  serviceDocSave();
  return jsonReply(200, next);
}

// ---- pod and direct messages ----

Response pod(Request&, json& d) {
  json& t = tui(d);
  if (t["pods"].is_null()) return off("the pod");
  return jsonReply(200, json{{"pods", t["pods"]}});
}

// Opens the chat with a person of the pod. A chat already marked with that person's id is returned
// as it is, so asking twice gives the same chat.
Response podDM(Request& req, json& d) {
  json& t = tui(d);
  if (t["pods"].is_null()) return off("the pod");
  auto body = bodyObject(req);
  std::string with = body ? str(*body, "with") : "";
  if (with.empty()) return bad("bad_request", "body must be {\"with\": person id}");
  // Points into the document at the first person with this id, so no copy is made during the
  // search.
  const json* person = nullptr;
  for (const auto& p : t["pods"])
    if (p.is_object() && p["people"].is_array())
      for (const auto& who : p["people"])
        if (who.is_object() && str(who, "id") == with && !person) person = &who;
  if (!person) return errorReply(404, "not_found", "no such person in your pod");
  for (const auto& c : d["chats"])
    if (str(c, "dm") == with) return jsonReply(200, json{{"chat", c["id"]}});
  // Copied out before serviceDocChat is given the document that `person` points into.
  std::string name = str(*person, "name");
  // A person without a name gives the chat their id as its title. The "dm" mark is what the search
  // above finds next time.
  std::string id = serviceDocChat(d, name.empty() ? with : name, json{{"dm", with}});
  serviceDocSave();
  return jsonReply(200, json{{"chat", id}});
}

// ---- mail ----

json* mail(json& d) {
  // Returns null when mail is off. Otherwise "boxes" and "threads" are made objects first, so
  // callers can search and index them directly. The pointer leads into the document, so changes
  // made through it are changes to the stored state.
  json& m = tui(d)["mail"];
  if (!m.is_object()) return nullptr;
  if (!m["boxes"].is_object()) m["boxes"] = json::object();
  if (!m["threads"].is_object()) m["threads"] = json::object();
  return &m;
}

Response mailMe(Request&, json& d) {
  json* m = mail(d);
  if (!m) return off("mail");
  // Mail that is seeded without a boolean "on" counts as on.
  auto on = m->find("on");
  return jsonReply(
      200, json{{"on", on != m->end() && on->is_boolean() ? on->get<bool>() : true}, {"address", str(*m, "address")}});
}

Response mailThreads(Request& req, json& d) {
  json* m = mail(d);
  if (!m) return off("mail");
  std::string box = req.queryParam("box").value_or("inbox");
  int64_t n = 50;
  // Takes one to five digits, so the largest limit is 99999 and the conversion cannot overflow.
  // Other text, such as "-3" or "1000000", keeps 50, while "0" gives no rows.
  if (auto q = req.queryParam("n"); q && !q->empty() && q->size() < 6 && base::allDigits(*q)) n = std::stoll(*q);
  json rows = json::array();
  // A box that does not exist answers with an empty list, not with 404.
  const json& list = (*m)["boxes"].value(box, json::array());
  if (list.is_array())
    for (const auto& r : list)
      if (static_cast<int64_t>(rows.size()) < n) rows.push_back(r);
  return jsonReply(200, json{{"threads", rows}});
}

Response mailThread(Request& req, json& d) {
  json* m = mail(d);
  if (!m) return off("mail");
  auto it = (*m)["threads"].find(req.params["id"]);
  if (it == (*m)["threads"].end()) return errorReply(404, "not_found", "no such thread");
  return jsonReply(200, *it);
}

// Moves the thread rows to another box, or marks them where they are.
Response mailAct(Request& req, json& d) {
  json* m = mail(d);
  if (!m) return off("mail");
  auto body = bodyObject(req);
  if (!body || !(*body)["threads"].is_array()) return bad("bad_request", "body must be {\"threads\": [ids], \"op\"}");
  std::string op = str(*body, "op");
  static const char* moves[] = {"archive", "inbox", "trash"};
  // For a move the action's name is also the name of the target box.
  bool move = std::find(std::begin(moves), std::end(moves), op) != std::end(moves);
  if (!move && op != "read" && op != "unread" && op != "star") return bad("bad_op", "no such action");
  json& boxes = (*m)["boxes"];
  for (const auto& idv : (*body)["threads"]) {
    if (!idv.is_string()) continue;
    std::string id = idv;
    // Holds the first copy found of a thread being moved. Every copy is taken out of every box,
    // the target included, so a thread listed in two boxes ends up as one row at the end of the
    // target.
    json row;
    for (auto& [name, list] : boxes.items()) {
      if (!list.is_array()) continue;
      // The iterator is advanced by hand because erase already returns the next element.
      for (auto it = list.begin(); it != list.end();) {
        if (!it->is_object() || str(*it, "id") != id) {
          ++it;
          continue;
        }
        if (op == "read" || op == "unread") (*it)["unread"] = op == "unread";
        if (op == "star") (*it)["starred"] = true;
        if (!move) {
          ++it;
          continue;
        }
        if (row.is_null()) row = *it;
        it = list.erase(it);
      }
    }
    // Added only after all boxes have been walked, or the loop could meet the row again and remove
    // it. A target box that does not exist yet is created here. An id found in no box is passed
    // over without an error.
    if (move && !row.is_null()) boxes[op].push_back(row);
  }
  // The request is recorded as it came, whether or not a row matched.
  tui(d)["acts"].push_back(*body);
  serviceDocSave();
  return jsonReply(200, json::object());
}

// Kept once per nonce; a reply goes to the end of the thread that holds the answered message.
Response mailSend(Request& req, json& d) {
  json* m = mail(d);
  if (!m) return off("mail");
  auto body = bodyObject(req);
  if (!body || !(*body)["to"].is_array() || (*body)["to"].empty())
    return bad("bad_request", "body must be {\"to\": [addresses], \"subject\", \"text\", \"nonce\"}");
  json& t = tui(d);
  std::string nonce = str(*body, "nonce");
  // A repeated nonce is answered without storing anything again. A message without one cannot be
  // recognised, so each such request is kept.
  if (!nonce.empty()) {
    for (const auto& n : t["nonces"])
      if (n == nonce) return jsonReply(200, json{{"again", true}});
    t["nonces"].push_back(nonce);
  }
  // Recorded before the thread is looked up, so a reply whose message is not found is still kept
  // as sent.
  t["sent"].push_back(*body);
  std::string replyTo = str(*body, "reply_to");
  if (!replyTo.empty()) {
    for (auto& [id, th] : (*m)["threads"].items()) {
      if (!th.is_object() || !th["messages"].is_array()) continue;
      bool holds = std::any_of(th["messages"].begin(), th["messages"].end(),
                               [&](const json& msg) { return msg.is_object() && str(msg, "id") == replyTo; });
      if (!holds) continue;
      json to = json::array();
      for (const auto& a : (*body)["to"])
        if (a.is_string()) to.push_back({{"n", ""}, {"a", a}});
      // The id is the message's place in the thread plus the thread's id: the reply to a thread
      // "t1" with two messages becomes "m3_t1".
      th["messages"].push_back({{"id", "m" + std::to_string(th["messages"].size() + 1) + "_" + id},
                                {"dir", "out"},
                                {"from", {{"n", ""}, {"a", str(*m, "address")}}},
                                {"to", to},
                                {"cc", json::array()},
                                {"reply_to", replyTo},
                                {"subject", str(*body, "subject")},
                                {"at", now()},
                                {"text", str(*body, "text")}});
      // Only the first thread that holds the message gets the reply.
      break;
    }
  }
  serviceDocSave();
  return jsonReply(200, json::object());
}

// ---- calendar ----

bool isDate(const std::string& s) {
  // Checks the shape only, not whether the day exists. The length test comes first, which keeps
  // the fixed positions in range. Because the width is fixed, comparing two such strings as text
  // also orders them in time.
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && base::allDigits(s.substr(0, 4)) &&
         base::allDigits(s.substr(5, 2)) && base::allDigits(s.substr(8, 2));
}

// The day of a moment in the asked time zone (UTC when it names none this computer knows).
std::string dayOf(int64_t at, const std::string& tz) {
  // Shifts the moment by the zone's offset and then formats it as UTC. With an offset of 3600, the
  // moment 84600 (23:30 on 1970-01-01) becomes 88200, which is 1970-01-02.
  std::time_t t = static_cast<std::time_t>(at);
  if (!tz.empty())
    if (auto off = plat::zoneOffset(tz, t)) t += *off;
  std::tm tm{};
  if (!plat::utcTime(t, tm)) return "";
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The days an event covers: an all-day event its "date" and the "days" after it, a timed one
// the day of its "start". An event with neither is on no day, so in no range.
std::pair<std::string, std::string> daysOf(const json& e, const std::string& tz) {
  // An empty pair means the event is on no day, and `cal` leaves it out.
  if (!e.is_object()) return {};
  std::string first = str(e, "date");
  if (!isDate(first)) {
    auto start = e.find("start");
    // A start of zero or less is treated as no start at all.
    if (start == e.end() || !start->is_number_integer() || start->get<int64_t>() <= 0) return {};
    first = dayOf(start->get<int64_t>(), tz);
    return {first, first};
  }
  std::string last = first;
  auto days = e.find("days");
  // Without "days", or with 1, the event ends on the day it begins.
  if (days != e.end() && days->is_number_integer() && days->get<int64_t>() > 1) {
    std::tm tm{};
    tm.tm_year = std::stoi(first.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(first.substr(5, 2)) - 1;
    // Past a year the end no longer matters to any range a client asks for.
    tm.tm_mday = std::stoi(first.substr(8, 2)) + static_cast<int>(std::min<int64_t>(days->get<int64_t>(), 366)) - 1;
    // timegm carries an overlong day into the next month: "2024-02-28" with 3 days gives February
    // 30, which becomes 2024-03-01. No zone is passed, since this is already a day and a shift
    // could move it.
    last = dayOf(static_cast<int64_t>(timegm(&tm)), "");
  }
  return {first, last};
}

// The events that touch a day from `from` to `to`, both included.
Response cal(Request& req, json& d) {
  json& t = tui(d);
  if (t["cal"].is_null()) return off("the calendar");
  std::string from = req.queryParam("from").value_or(""), to = req.queryParam("to").value_or("");
  if (!isDate(from) || !isDate(to)) return bad("bad_request", "from and to are dates (YYYY-MM-DD)");
  std::string tz = req.queryParam("tz").value_or("");
  json events = json::array();
  // A calendar that is on but is not an array gives an empty list.
  if (t["cal"].is_array())
    for (const auto& e : t["cal"]) {
      auto [first, last] = daysOf(e, tz);
      // Two ranges overlap when each begins no later than the other ends. An event from 2024-03-01
      // to 2024-03-03 is included for a range that starts on 2024-03-03.
      if (!first.empty() && first <= to && last >= from) events.push_back(e);
    }
  return jsonReply(200, json{{"events", events}});
}

// ---- admin ----

Response admin(Request& req, State& st) {
  return serviceDocAdmin(st, [&req](json& d) {
    json& t = tui(d);
    if (req.method == "POST") {
      auto body = bodyObject(req);
      if (!body) return bad("bad_request", "body must be a JSON object");
      // Each part named in the body is replaced whole, and null turns it off. Parts not named stay
      // as they are.
      for (const char* k : {"theme", "pods", "mail", "cal"})
        if (body->contains(k)) t[k] = (*body)[k];
      // A partial theme is completed from the defaults, so {"scheme": "dark"} still has an id, a
      // name and the list that clients read.
      if (body->contains("theme") && t["theme"].is_object()) {
        json full = defaultTheme();
        for (auto& [k, v] : t["theme"].items()) full[k] = v;
        t["theme"] = full;
      }
      serviceDocSave();
    }
    // A copy, so dropping the nonces affects the answer and not the stored document.
    json out = t;
    out.erase("nonces");
    return jsonReply(200, out);
  });
}

}  // namespace

// GET and PUT of the theme share a handler that tells them apart by method. The two admin routes
// keep a reference to `st`, so the state must outlive the router.
void addTuiRoutes(Router& r, State& st) {
  r.add("GET", "/api/theme", serviceDocRoute(st, theme));
  r.add("PUT", "/api/theme", serviceDocRoute(st, theme));
  r.add("GET", "/api/pod", serviceDocRoute(st, pod));
  r.add("POST", "/api/pod/dm", serviceDocRoute(st, podDM));
  r.add("GET", "/api/mail/me", serviceDocRoute(st, mailMe));
  r.add("GET", "/api/mail/threads", serviceDocRoute(st, mailThreads));
  r.add("GET", "/api/mail/thread/{id}", serviceDocRoute(st, mailThread));
  r.add("POST", "/api/mail/act", serviceDocRoute(st, mailAct));
  r.add("POST", "/api/mail/send", serviceDocRoute(st, mailSend));
  r.add("GET", "/api/cal", serviceDocRoute(st, cal));
  r.add("GET", "/_dev/tui", [&st](Request& req) { return admin(req, st); });
  r.add("POST", "/_dev/tui", [&st](Request& req) { return admin(req, st); });
}

}  // namespace devservice
