// The session-ops worker: the service's requests to act on this computer's agent sessions,
// long-polled, claimed and answered with the device's signature, checked against the person's
// switch, card or "Agents never ask", and carried out on the desk host's tabs.
#include "connector/sessops.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/safetext.h"
#include "core/service.h"
#include "deskhost/desksess.h"
#include "deskhost/noask.h"
#include "plat/fs.h"
#include "remote/remote.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr size_t kFromMax = 200;
constexpr size_t kUsedCardsKept = 1000;

const char* const kSwitch = "\"Let agents run jobs on this device\"";
const char* const kWhere =
    "in Vexmoor on that computer: Account > Sessions... > Agents > Let agents run jobs on this device";

int64_t unixNow(client& c) {
  auto now = c.now ? c.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// The trimmed text up to its first line feed, at most 200 bytes (never inside a character).
std::string firstLine(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  t = base::trimSpace(t.substr(0, t.find('\n')));
  if (t.size() <= 200) return std::string(t);
  size_t cut = 200;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) cut--;
  return std::string(t.substr(0, cut));
}

std::string cardsPath(const rcLocal& r) { return r.dir + "/sessops-cards.json"; }

// The card ids this computer has acted on already: each allows one operation.
std::vector<std::string> usedCards(const rcLocal& r) {
  std::vector<std::string> ids;
  auto text = base::readRegularFile(cardsPath(r), 1 << 20);
  if (!text) return ids;
  auto v = base::jsonParse(*text);
  if (!v || !v->is_object() || !(*v)["used"].is_array()) return ids;
  for (const auto& id : (*v)["used"])
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

base::Error useCard(const rcLocal& r, const std::string& id) {
  auto ids = usedCards(r);
  ids.push_back(id);
  if (ids.size() > kUsedCardsKept) ids.erase(ids.begin(), ids.end() - kUsedCardsKept);
  return base::writeFileAtomic(cardsPath(r), base::jsonEncode(json{{"used", ids}}) + "\n", 0600);
}

}  // namespace

std::string sessOpMessage(const std::string& id, const std::string& phase, const std::string& dev, const char* ok,
                          int64_t ts) {
  return "vxm-sessops-v1\n" + id + "\n" + phase + "\n" + dev + "\n" + ok + "\n" + std::to_string(ts);
}

base::Error sessOpPost(client& c, const base::Context& ctx, rcLocal& r, const std::string& dev, const std::string& id,
                       bool ok, const std::string& phase, const std::string& text) {
  int64_t ts = unixNow(c);
  const char* okLine = phase == "claim" ? "-" : ok ? "1" : "0";
  auto pair = base::ed25519FromSeed(r.keys->SignSeed);
  if (!pair) return pair.error();
  auto sig = base::ed25519Sign(pair->secret, sessOpMessage(id, phase, dev, okLine, ts));
  if (!sig) return sig.error();
  json body = {{"dev", dev},   {"phase", phase}, {"ok", phase == "claim" ? false : ok},
               {"text", text}, {"ts", ts},       {"sig", base::encodeBase64(*sig)}};
  return askCall(c, ctx, "POST", "/vxm/v1/sessops/" + base::pathSegmentEscape(id), &body, nullptr);
}

std::pair<bool, std::string> sessOpCheck(client& c, const base::Context& ctx, rcLocal& r, const sessOpDue& op) {
  // The switch as it stands when the operation arrives: a poll is held for up to 25 s, and a
  // person who turned it off meanwhile has said no to what comes after.
  r.reloadState();
  rcState st = r.st();
  const std::string name = st.Name.empty() ? "this computer" : rcClean(st.Name);
  if (op.Op == "read") {
    if (st.Agents) return {true, ""};
    return {false,
            fmt::format("{} does not let agents read its sessions ({} is off there: {}).", name, kSwitch, kWhere)};
  }
  if (op.Op == "create" && !st.Agents && op.Card.empty())
    return {false, fmt::format("Not started: {} does not let agents start jobs there by themselves ({} is off, {}). "
                               "Nothing was started. Ask again with sessions create: a card goes up for the person's "
                               "one-tap Start, which starts this one session and leaves the switch off. Its owner can "
                               "also start it there, or turn the switch on.",
                               name, kSwitch, kWhere)};
  if (!op.Card.empty()) {
    json card;
    if (askCall(c, ctx, "GET", "/api/approvals/" + base::pathSegmentEscape(op.Card), nullptr, &card) ||
        !card.is_object())
      return {false, "Could not read its card from the site; nothing was done."};
    auto text = [&](const char* k) {
      auto it = card.find(k);
      return it != card.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto used = usedCards(r);
    bool fresh = std::ranges::find(used, op.Card) == used.end();
    if (text("id") == op.Card && text("card_kind") == "session" && text("state") == "approved" && fresh) {
      // A card once acted on stays used even when the operation then fails: the person said
      // yes to one operation, not to a retry loop.
      if (useCard(r, op.Card)) return {false, "Its card is not approved; nothing was done on " + name + "."};
      return {true, ""};
    }
    return {false, "Its card is not approved; nothing was done on " + name + "."};
  }
  if (noAskHere(c).value_or(false)) return {true, ""};
  return {false, "Not done: \"Agents never ask\" is not on for this computer's owner on " + name +
                     ", so this needs their yes on a card. Ask again; the card goes up."};
}

void sessOpDo(client& c, const base::Context& ctx, rcLocal& r, const std::string& dev, sessOpDue op) {
  if (sessOpPost(c, ctx, r, dev, op.ID, false, "claim", "")) return;
  op.From = firstRunes(rcClean(op.From), kFromMax);
  auto [ok, text] = sessOpCheck(c, ctx, r, op);
  if (ok) std::tie(ok, text) = sessOpRun(ctx, deskSessEnvOf(c), op);
  for (int attempt = 1; attempt <= 3; attempt++) {
    if (!sessOpPost(c, ctx, r, dev, op.ID, ok, "result", text)) break;
    if (c.sleep(ctx, std::chrono::seconds(2 * attempt))) return;
  }
  if (op.Op != "read")
    (void)c.stdout_->write(fmt::format("sessions: {} {} {}: {}\n", rcClean(op.ID), rcClean(op.Op), rcClean(op.Ref),
                                       rcClean(firstLine(text))));
}

base::Result<bool> sessOpsPass(client& c, const base::Context& ctx, bool once) {
  auto local = openLocal(c);
  if (!local) return std::unexpected(local.error());
  rcLocal& r = **local;
  if (r.loadKeys() || !r.keys)
    return std::unexpected(base::newError("this computer has no device key yet (remote control was never on here)"));
  if (r.requireMember()) return std::unexpected(base::newError("this computer is not in a device group"));
  const std::string dev = r.keys->id();
  json answer;
  if (base::Error err =
          askCall(c, ctx, "GET", "/vxm/v1/sessops?dev=" + base::queryEscape(dev) + "&wait=" + (once ? "0" : "25"),
                  nullptr, &answer))
    return std::unexpected(err);
  std::vector<sessOpDue> ops;
  if (answer.is_object())
    if (auto it = answer.find("ops"); it != answer.end() && it->is_array())
      for (const auto& o : *it)
        if (o.is_object()) ops.push_back(sessOpDue::from(o));
  for (const auto& op : ops) {
    if (ctx.done()) break;
    sessOpDo(c, ctx, r, dev, op);
  }
  return !ops.empty();
}

void sessOpsWatch(client& c, const base::Context& ctx) {
  auto wait = 0s;
  while (!ctx.done()) {
    auto pass = sessOpsPass(c, ctx, false);
    if (!pass) {
      wait = std::clamp<std::chrono::seconds>(wait * 2, 5s, 300s);
      if (c.sleep(ctx, wait)) return;
      continue;
    }
    if (!*pass) wait = 0s;
  }
}

}  // namespace vxm
