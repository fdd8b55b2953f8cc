// Settings of a person's computer changed by approval: an ask becomes one approval card aimed
// at a member of the account's group; once the card is approved (strongly) or set to undo, the
// computer's watcher finds it due, claims it and reports the result, each report signed by
// that computer's identity key as the group log records it. The session operations of the same
// watcher have a route that never has work.
#include <chrono>

#include <fmt/format.h>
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

// A claim that got no result within this long is offered again (its watcher went away).
constexpr int64_t kClaimHold = 60;
// A report's time may stray this far from ours.
constexpr int64_t kReportSkew = 600;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lower-case ASCII letters and digits are kept, and each run of other characters becomes one '-'
// between them: "Studio PC (2)" gives "studio-pc-2". A name without such letters or digits gives
// an empty string.
std::string slug(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char ch : base::lower(name)) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (!keep) {
      // The dash is held back until the next kept character, so none appears at the start or the
      // end.
      dash = !out.empty();
      continue;
    }
    if (dash) out += '-';
    dash = false;
    out += ch;
  }
  return out;
}

std::string textOf(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The id is the subject of a log record. For a computer it is also its public key in base64url,
// which report decodes to check signatures.
struct member {
  std::string id, name;
};

// The current members of an account's log in the order they were added.
std::vector<member> membersOf(State& st, const std::string& email) {
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  // Copies are collected under the lock, so callers can use the list after it is released. An
  // unknown account gives an empty list, and records that cannot be decoded are skipped.
  std::vector<member> out;
  auto acct = rm.accounts.find(email);
  if (acct == rm.accounts.end()) return out;
  for (const auto& rec : acct->second.log) {
    if (!rec.is_object() || !rec.contains("body") || !rec["body"].is_string()) continue;
    auto body = base::decodeBase64(rec["body"].get<std::string>());
    if (!body) continue;
    auto e = base::jsonParse(*body);
    if (!e || !e->is_object()) continue;
    std::string op = textOf(*e, "op"), subject = textOf(*e, "subject");
    // A readable record first takes its subject out; genesis or add then puts it back at the end,
    // while other ops leave it out. Adding A, then B, then A again therefore gives B, A with A's
    // newest name.
    std::erase_if(out, [&](const member& m) { return m.id == subject; });
    if (op == "genesis" || op == "add") out.push_back({subject, textOf(*e, "name")});
  }
  return out;
}

Response askSet(State& st, Request& req, json& d) {
  auto body = base::jsonParse(req.body);
  if (!body || !body->is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
  std::string device = textOf(*body, "device"), setting = textOf(*body, "setting"), value = textOf(*body, "value");
  if (setting != "remote-control")
    return errorReply(400, "bad_request", fmt::format("unknown setting {} (remote-control)", base::quote(setting)));
  if (value != "on" && value != "off") return errorReply(400, "bad_request", "remote-control is on or off");
  const member* target = nullptr;
  // target points into this vector, so the vector has to live, unchanged, until the card has been
  // written.
  std::vector<member> members = membersOf(st, bearerEmail(st, req));
  // Names match without regard to case, or by slug, so "studio-pc" finds "Studio PC". The check
  // for an empty slug stops two names made of symbols alone from matching each other.
  for (const auto& m : members)
    if (base::lower(m.name) == base::lower(device) || (!slug(device).empty() && slug(m.name) == slug(device)))
      target = &m;  // the one added last wins
  if (!target)
    return errorReply(404, "not_found", fmt::format("no computer called {} in your devices", base::quote(device)));
  std::string id = serviceDocID(d, "ap_");
  // A source that is missing or blank becomes "an agent"; otherwise the text is used as sent,
  // untrimmed.
  std::string source = base::trimSpace(textOf(*body, "source")).empty() ? "an agent" : textOf(*body, "source");
  std::string head = fmt::format("Turn remote control {} on {}?", value, target->name);
  json lines = json::array({fmt::format("Asked by {}.", source)});
  if (!textOf(*body, "why").empty()) lines.push_back(textOf(*body, "why"));
  // The card starts as open and dueFor passes over it until its state is approved or undoing;
  // report then moves it to done, undone or failed. The target is the member's id, so a later
  // change of name does not redirect the card, while the name stored here is the one at the time
  // of asking.
  d["cards"][id] = {{"id", id},
                    {"state", "open"},
                    {"head", head},
                    {"lines", lines},
                    {"choices", json::array({"Approve", "Deny"})},
                    {"result", ""},
                    {"via", "vxm"},
                    {"asker", "agent"},
                    {"card_kind", "device"},
                    {"action", "device.set"},
                    {"strong", false},
                    {"target", target->id},
                    {"name", target->name},
                    {"setting", setting},
                    {"value", value},
                    {"reports", json::array()}};
  d["card_requests"][id] = *body;
  // Saved once, after both the card and the request behind it are in the document.
  serviceDocSave();
  std::string text = fmt::format(
      "Asked: remote control {} on {}. Nothing changes until you approve the card on your phone (card {}).\n", value,
      target->name, id);
  return jsonReply(200, json{{"id", id}, {"text", text}, {"state", "open"}});
}

// The changes due on one computer now.
json dueFor(json& d, const std::string& dev) {
  json out = json::array();
  for (auto& [id, card] : d["cards"].items()) {
    if (card.value("card_kind", "") != "device" || card.value("target", "") != dev) continue;
    std::string state = card.value("state", "");
    if (state != "approved" && state != "undoing") continue;
    // Claims are kept per state, so a claim made for approved does not hold back a later undoing.
    // One made at 1000 hides the card through 1059, and at 1060 it is offered again; 0 means not
    // claimed yet.
    int64_t claimed = card.contains("claimed") ? card["claimed"].value(state, int64_t{0}) : 0;
    if (claimed != 0 && now() - claimed < kClaimHold) continue;
    std::string value = card.value("value", "");
    // Undoing asks for the opposite value: a card that turned the setting on is sent as off.
    if (state == "undoing") value = value == "on" ? "off" : "on";
    out.push_back({{"id", id},
                   {"state", state},
                   {"phase", state == "approved" ? "do" : "undo"},
                   {"setting", card.value("setting", "")},
                   {"value", value},
                   {"name", card.value("name", "")}});
  }
  return out;
}

bool isMember(State& st, const std::string& email, const std::string& dev) {
  for (const auto& m : membersOf(st, email))
    if (m.id == dev) return true;
  return false;
}

int64_t waitOf(const Request& req) {
  auto v = req.queryParam("wait");
  // Missing, non-numeric or over-long values mean no waiting, and the length check keeps stoll
  // within range. "30" becomes 25, while "12345" becomes 0.
  if (!v || v->empty() || v->size() > 4 || !base::allDigits(*v)) return 0;
  return std::min<int64_t>(std::stoll(*v), 25);
}

Response due(State& st, Request& req, json& d, std::unique_lock<std::mutex>& lk) {
  std::string dev = req.queryParam("dev").value_or("");
  if (!isMember(st, bearerEmail(st, req), dev)) return errorReply(404, "not_found", "no such device in your group");
  json cards = dueFor(d, dev);
  // The callback looks again at the cards and returns true while none are due. It writes to cards,
  // so the reply carries what the latest look found; an empty list is a normal answer.
  serviceDocHold(lk, waitOf(req), [&] {
    cards = dueFor(d, dev);
    return cards.empty();
  });
  return jsonReply(200, json{{"cards", cards}});
}

Response report(State& st, Request& req, json& d) {
  std::string id = req.params["card"];
  // contains comes first because indexing a missing id would create an empty card in the document.
  if (!d["cards"].contains(id) || d["cards"][id].value("card_kind", "") != "device")
    return errorReply(404, "not_found", "no such card");
  json& card = d["cards"][id];
  auto body = base::jsonParse(req.body);
  // Indexing a missing field yields null here, so absent and wrongly typed values both end in this
  // 400. The typed reads below depend on it.
  if (!body || !body->is_object() || !(*body)["ok"].is_boolean() || !(*body)["ts"].is_number_integer())
    return errorReply(400, "bad_request", "a report is {\"dev\",\"phase\",\"state\",\"ok\",\"text\",\"ts\",\"sig\"}");
  std::string dev = textOf(*body, "dev"), phase = textOf(*body, "phase"), state = textOf(*body, "state");
  bool ok = (*body)["ok"].get<bool>();
  int64_t ts = (*body)["ts"].get<int64_t>();
  if (phase != "claim" && phase != "result") return errorReply(400, "bad_request", "phase is claim or result");
  // Membership is looked up afresh, so a computer taken out of the group can no longer report on a
  // card aimed at it.
  if (dev != card.value("target", "") || !isMember(st, bearerEmail(st, req), dev))
    return errorReply(400, "bad_request", "that card is not for this device");
  std::string mark = phase == "claim" ? "-" : ok ? "1" : "0";
  // The watcher must sign exactly these bytes, seven lines with no newline at the end. The mark is
  // "-" for a claim and 1 or 0 for a result, so a signed success cannot be passed off as a
  // failure.
  std::string signedText =
      "vxm-devset-v1\n" + id + "\n" + phase + "\n" + state + "\n" + dev + "\n" + mark + "\n" + std::to_string(ts);
  auto key = base::decodeBase64URL(dev);
  auto sig = base::decodeBase64(textOf(*body, "sig"));
  if (!key || key->size() != 32 || !sig || !base::ed25519Verify(*key, signedText, *sig))
    return errorReply(400, "bad_signature", "the report's signature is bad");
  if (std::llabs(ts - now()) > kReportSkew) return errorReply(400, "bad_request", "the report's time is off");
  // A result signed for approved is refused with 409 once the card is undoing, and so is a second
  // result after the first has moved the card on.
  if (state != card.value("state", "")) return errorReply(409, "conflict", "the card has moved on");
  card["reports"].push_back(*body);
  if (phase == "claim") {
    // A claim leaves the state alone and starts the hold that dueFor reads; claiming again renews
    // it.
    card["claimed"][state] = now();
  } else {
    card["result"] = textOf(*body, "text");
    // A failure ends as failed in either direction; a success becomes done from approved and
    // undone from undoing.
    card["state"] = !ok ? "failed" : state == "approved" ? "done" : "undone";
  }
  serviceDocSave();
  return jsonReply(200, json{{"ok", true}});
}

}  // namespace

// The GET uses the waiting kind of route because due needs the document's lock for its hold; the
// other two handlers get the document alone.
void addDevsetRoutes(Router& r, State& st) {
  r.add("POST", "/api/devices/set", serviceDocRoute(st, [&st](Request& req, json& d) { return askSet(st, req, d); }));
  r.add("GET", "/vxm/v1/devset",
        serviceDocWaitRoute(
            st, [&st](Request& req, json& d, std::unique_lock<std::mutex>& lk) { return due(st, req, d, lk); }));
  r.add("POST", "/vxm/v1/devset/{card}",
        serviceDocRoute(st, [&st](Request& req, json& d) { return report(st, req, d); }));
}

}  // namespace devservice
