// The account settings the chat reads ("/api/settings": narration) and the starter cards of a
// new chat, with admin routes that set what they answer.
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "routes.h"

namespace devservice {

namespace {

// What the routes below answer from, kept in memory for as long as the process runs. mu guards all
// the other fields; the handlers take it and the body helpers rely on that.
struct ChatSettings {
  std::mutex mu;
  bool settingsRoute = true;             ///< false: "/api/settings" answers 404
  std::optional<std::string> narration;  ///< none: the reply leaves the field out
  nlohmann::json cards = nlohmann::json::array();
  std::optional<bool> personal;  ///< none: the reply carries "personal": null
  bool defaults = true;          ///< the first card list is still the built-in one
};

ChatSettings& settings() {
  // Made on first use and shared by all requests; C++ guarantees that simultaneous first calls
  // still create just one.
  static ChatSettings s;
  return s;
}

// A new account's ideas, so a first chat shows something.
nlohmann::json defaultCards() {
  auto card = [](const char* id, const char* shortText, const char* prompt, bool attach, const char* note) {
    nlohmann::ordered_json c;
    c["id"] = id;
    c["short"] = shortText;
    c["prompt"] = prompt;
    c["attach"] = attach;
    // An empty note leaves the field out instead of sending an empty string.
    if (*note) c["note"] = note;
    return c;
  };
  // Encoding and parsing again turns the ordered objects into the plain json type that the cards
  // field holds, which sorts its keys by name.
  return nlohmann::json::parse(base::jsonEncode(nlohmann::ordered_json::array({
      card("c_web", "Make a small web page", "Make a small web page about my favourite hobby and show it to me.", false,
           "It runs on this chat's computer; you get a link."),
      card("c_csv", "Look into a spreadsheet", "Here is a CSV file: tell me what stands out in it.", true, ""),
      card("c_learn", "Explain something", "Explain how a hash table works, with a small program I can run.", false,
           ""),
  })));
}

// Checks only that a token is present: "Bearer x" passes, while "Bearer" followed by blanks does
// not. 7 is the length of "Bearer " with its space.
bool hasBearer(const Request& req) {
  auto h = req.header("Authorization");
  return h && base::hasPrefix(*h, "Bearer ") && !base::trimSpace(h->substr(7)).empty();
}

Response unauthorized() { return errorReply(401, "unauthorized", "sign in first (vxm login)"); }
Response bad(const std::string& msg) { return errorReply(400, "bad_request", msg); }

nlohmann::ordered_json settingsBody(ChatSettings& s) {
  // Starts as an object, so the answer is {} and not null when no narration is set. The caller
  // holds the lock.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  if (s.narration) v["narration"] = *s.narration;
  return v;
}

nlohmann::ordered_json personalBody(ChatSettings& s) {
  nlohmann::ordered_json v;
  // Both branches are wrapped because the conditional operator needs one common type. The field is
  // always present, as null while nothing was chosen.
  v["personal"] = s.personal ? nlohmann::ordered_json(*s.personal) : nlohmann::ordered_json(nullptr);
  return v;
}

Response getSettings(Request& req) {
  if (!hasBearer(req)) return unauthorized();
  ChatSettings& s = settings();
  std::lock_guard lk(s.mu);
  // Comes after the sign-in check, so a request without a token gets 401 even while the route is
  // switched off.
  if (!s.settingsRoute) return errorReply(404, "not_found", "no such route");
  return jsonReply(200, settingsBody(s));
}

Response putSettings(Request& req) {
  if (!hasBearer(req)) return unauthorized();
  ChatSettings& s = settings();
  std::lock_guard lk(s.mu);
  if (!s.settingsRoute) return errorReply(404, "not_found", "no such route");
  auto body = base::jsonParse(req.body);
  // The order of these tests matters: the field may only be looked up once the body is known to be
  // an object, and the type test needs the field to exist.
  if (!body || !body->is_object() || !body->contains("narration") || !(*body)["narration"].is_string())
    return bad("body must be {\"narration\": \"full\" or \"minimal\"}");
  std::string v = (*body)["narration"].get<std::string>();
  if (v != "full" && v != "minimal") return bad("narration is full or minimal");
  s.narration = v;
  return jsonReply(200, settingsBody(s));
}

Response getCards(Request&) {
  ChatSettings& s = settings();
  std::lock_guard lk(s.mu);
  // The built-in cards are filled in on first use. The flag is then cleared for good, so a list
  // that was emptied by dismissals stays empty and does not fill up again.
  if (s.defaults) {
    s.cards = defaultCards();
    s.defaults = false;
  }
  nlohmann::json v = {{"cards", s.cards}};
  return jsonReply(200, v);
}

Response cardSettings(Request& req) {
  if (!hasBearer(req)) return unauthorized();
  ChatSettings& s = settings();
  std::lock_guard lk(s.mu);
  // Serves both GET and PUT: only PUT reads a body and changes the value, and both answer with the
  // value as it then stands.
  if (req.method == "PUT") {
    auto body = base::jsonParse(req.body);
    if (!body || !body->is_object() || !body->contains("personal") || !(*body)["personal"].is_boolean())
      return bad("body must be {\"personal\": true or false}");
    s.personal = (*body)["personal"].get<bool>();
  }
  return jsonReply(200, personalBody(s));
}

Response dismissCard(Request& req) {
  if (!hasBearer(req)) return unauthorized();
  auto body = base::jsonParse(req.body);
  if (!body || !body->is_object() || !body->contains("id") || !(*body)["id"].is_string())
    return bad("body must be {\"id\": CARD}");
  ChatSettings& s = settings();
  std::lock_guard lk(s.mu);
  // A card can be dismissed before the list was ever fetched, so the built-in cards must be in
  // place before one is taken out.
  if (s.defaults) {
    s.cards = defaultCards();
    s.defaults = false;
  }
  std::string id = (*body)["id"].get<std::string>();
  // Copies every card but the one dismissed. An id that is not in the list changes nothing and
  // still gets ok, so a repeated dismissal does no harm. The is_object() test comes first because
  // value() throws on anything else, and the admin route accepts any array.
  nlohmann::json kept = nlohmann::json::array();
  for (auto& c : s.cards)
    if (!(c.is_object() && c.value("id", "") == id)) kept.push_back(c);
  s.cards = kept;
  return jsonReply(200, nlohmann::json{{"ok", true}});
}

// POST /_dev/chat-settings {"settings_route", "narration", "cards", "personal"}: each field
// given replaces what the routes answer; null clears narration and personal.
Response setChatSettings(Request& req) {
  auto body = base::jsonParse(req.body);
  if (!body || !body->is_object()) return bad("body must be a JSON object");
  ChatSettings& s = settings();
  std::lock_guard lk(s.mu);
  // All fields are checked before any is applied, so a request with one bad field changes nothing,
  // even if its other fields are valid.
  for (auto& [k, v] : body->items()) {
    if (k == "settings_route" && v.is_boolean()) continue;
    if (k == "narration" && (v.is_null() || v.is_string())) continue;
    if (k == "cards" && v.is_array()) continue;
    if (k == "personal" && (v.is_null() || v.is_boolean())) continue;
    return bad("unknown field or wrong type: " + k);
  }
  if (body->contains("settings_route")) s.settingsRoute = (*body)["settings_route"].get<bool>();
  // A missing field and a null one differ: missing keeps the old value, null clears it.
  if (body->contains("narration")) {
    auto& v = (*body)["narration"];
    s.narration = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
  }
  if (body->contains("cards")) {
    s.cards = (*body)["cards"];
    // Marks the list as set, so that even an empty array is kept and not replaced by the built-in
    // cards.
    s.defaults = false;
  }
  if (body->contains("personal")) {
    auto& v = (*body)["personal"];
    s.personal = v.is_null() ? std::nullopt : std::optional<bool>(v.get<bool>());
  }
  // Answers with the whole state after the change, so an empty object as body just reads it.
  // Built-in cards not yet in use are shown here without being stored, and the flag stays as it
  // was.
  nlohmann::json out = {{"settings_route", s.settingsRoute},
                        {"narration", s.narration ? nlohmann::json(*s.narration) : nlohmann::json(nullptr)},
                        {"cards", s.defaults ? defaultCards() : s.cards},
                        {"personal", s.personal ? nlohmann::json(*s.personal) : nlohmann::json(nullptr)}};
  return jsonReply(200, out);
}

}  // namespace

// The state behind these routes is in settings(), so the State parameter is unused and left
// unnamed.
void addChatRoutes(Router& r, State&) {
  r.add("GET", "/api/settings", [](Request& req) { return getSettings(req); });
  r.add("PUT", "/api/settings", [](Request& req) { return putSettings(req); });
  r.add("GET", "/api/starter-cards", [](Request& req) { return getCards(req); });
  r.add("GET", "/api/starter-cards/settings", [](Request& req) { return cardSettings(req); });
  r.add("PUT", "/api/starter-cards/settings", [](Request& req) { return cardSettings(req); });
  r.add("POST", "/api/starter-cards/dismiss", [](Request& req) { return dismissCard(req); });
  r.add("POST", "/_dev/chat-settings", [](Request& req) { return setChatSettings(req); });
}

}  // namespace devservice
