// The member's side of joining by approval: the requests that wait (`pending`), letting one in
// (`approve`, and `approveJoin`, the one approval step every path takes) and saying no (`deny`).
#include <chrono>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "member.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

base::Result<std::vector<rcPending>> pendingJoins(rcLocal& r, const base::Context& ctx) {
  nlohmann::json list;
  if (auto err = r.api(ctx, "GET", "/join", nullptr, &list)) return std::unexpected(err);
  return readPendingList(list);
}

std::string upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

bool sameFold(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

std::string shortAge(int64_t secs) {
  if (secs < 0) secs = 0;
  int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace

base::Result<std::string> approveJoin(rcLocal& r, const base::Context& ctx, const std::string& key,
                                      const std::string& expect, bool automatic) {
  if (auto err = r.requireMember()) return std::unexpected(err);
  auto list = pendingJoins(r, ctx);
  if (!list) return std::unexpected(list.error());
  std::vector<const rcPending*> hits;
  for (const auto& p : *list)
    if (p.req == key || p.id == key || rcFingerprint(p.id) == upper(key)) hits.push_back(&p);
  if (hits.empty())
    return std::unexpected(
        base::newError(fmt::format("no device is waiting with {} (vxm remote pending lists them)", base::quote(key))));
  // A key that several different devices match (a fingerprint is short) picks none of them:
  // the person names the one they mean by its request id.
  std::vector<std::string> ids;
  for (const auto* p : hits)
    if (std::find(ids.begin(), ids.end(), p->id) == ids.end()) ids.push_back(p->id);
  if (ids.size() > 1) {
    std::string names;
    for (const auto* p : hits) names += (names.empty() ? "" : ", ") + p->req + " " + rcClean(p->name);
    return std::unexpected(
        base::newError(fmt::format("{} matches requests of {} different devices ({}); approve one by its request id",
                                   base::quote(key), ids.size(), names)));
  }
  const rcPending& p = *hits.back();
  std::string fp = rcFingerprint(p.id);
  if (!expect.empty() && !sameFold(expect, fp))
    return std::unexpected(base::newError(fmt::format("that device shows {}, not {}; not approved", fp, expect)));
  if (!popValid(p.id, p.noise, p.ssh, p.name, p.kind, p.pop))
    return std::unexpected(base::newError("that request's proof of its keys is bad; not approved"));
  rcJoinReq q{p.id, p.noise, p.ssh, p.name, p.kind, p.pop, p.machine};
  if (auto err = r.appendEntry(ctx, addEntryFor(r.c, q))) return std::unexpected(err);
  if (!automatic) (void)replaceOld(r, ctx, p.id, p.machine, p.kind);
  pushHeads(r, ctx);
  return rcClean(p.name);
}

namespace {

base::Result<std::vector<rcPending>> waitPending(rcLocal& r, const base::Context& ctx, const rcArgs& a) {
  int64_t wait = 0;
  if (auto w = a.get("--wait"); w && !w->empty() && w->size() < 10 && base::allDigits(*w)) wait = std::stoll(*w);
  auto deadline = base::Clock::now() + std::chrono::seconds(wait);
  for (;;) {
    auto list = pendingJoins(r, ctx);
    if (!list || !list->empty() || wait <= 0 || base::Clock::now() >= deadline) {
      if (list && wait > 0)
        for (const auto& p : *list) {
          nlohmann::ordered_json ev{{"t", "join"},          {"state", "asked"},
                                    {"req", p.req},         {"fingerprint", rcFingerprint(p.id)},
                                    {"expires", p.expires}, {"name", rcClean(p.name) + " (" + rcClean(p.kind) + ")"},
                                    {"at", unixNow(r.c)}};
          appendJoinEvent(ev);
        }
      return list;
    }
    if (ctx.waitFor(2s)) return std::unexpected(ctx.err());
  }
}

base::Error cmdPending(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {"--wait"});
  auto list = waitPending(r, ctx, a);
  if (!list) return list.error();
  if (a.has("--json")) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& p : *list)
      rows.push_back({{"req", p.req},
                      {"id", p.id},
                      {"name", rcClean(p.name)},
                      {"kind", rcClean(p.kind)},
                      {"fingerprint", rcFingerprint(p.id)},
                      {"created", p.created},
                      {"expires", p.expires},
                      {"ip", rcClean(p.ip)},
                      {"replaces", r.replacesName(p.id, p.machine, p.kind)}});
    return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"pending", rows}});
  }
  if (list->empty()) {
    say(r.c, "No device is waiting to join.\n");
    return {};
  }
  std::string out;
  for (const auto& p : *list) {
    out += fmt::format("{}  {:<20} {:<8} {}  asked {} ago\n", p.req, rcClean(p.name), rcClean(p.kind),
                       rcFingerprint(p.id), shortAge(unixNow(r.c) - p.created));
    if (std::string rep = r.replacesName(p.id, p.machine, p.kind); !rep.empty())
      out += fmt::format("    the same device back with new keys: approving it replaces its old entry ({})\n", rep);
  }
  out += "Approve one: vxm remote approve REQ   (the new device shows the same fingerprint)\n";
  say(r.c, out);
  return {};
}

base::Error cmdApprove(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {"--expect", "--wait"});
  std::vector<std::string> keys;
  bool waited = a.get("--wait").has_value();
  if (a.has("--all")) {
    if (waited)
      if (auto err = guardAgentJoin(r, ctx)) return err;
    auto list = waitPending(r, ctx, a);
    if (!list) return list.error();
    for (const auto& p : *list) keys.push_back(p.req);
  } else if (!args.empty() && !base::hasPrefix(args[0], "--")) {
    keys.push_back(args[0]);
  }
  if (keys.empty())
    return base::newError(waited ? "no device asked to join in time"
                                 : "usage: vxm remote approve REQ|--all [--expect FINGERPRINT] [--wait SECS]");
  std::string expect = a.get("--expect").value_or("");
  for (const auto& k : keys) {
    auto name = approveJoin(r, ctx, k, expect);
    if (!name) return name.error();
    say(r.c, fmt::format("Approved {}. It is in your group now.\n", *name));
  }
  return {};
}

base::Error cmdDeny(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return base::newError("usage: vxm remote deny REQ");
  // The id goes into the path; the service only hands out ids that need no escaping.
  if (!validRequestID(args[0]))
    return base::newError(
        fmt::format("no device is waiting with {} (vxm remote pending lists them)", base::quote(args[0])));
  if (auto err = r.api(ctx, "POST", "/join/" + base::pathSegmentEscape(args[0]) + "/deny", nullptr, nullptr))
    return err;
  say(r.c, "Declined.\n");
  return {};
}

}  // namespace

void addApproveVerbs(std::map<std::string, rcVerbRow>& t) {
  t["pending"] = {cmdPending};
  t["approve"] = {cmdApprove, true};
  t["deny"] = {cmdDeny, true};
}

}  // namespace vxm
