// Whether the person's phone sees this computer: the service's self-check, asked by
// `vxm remote check` and by the connector once it is connected.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "check.h"
#include "connector/connector.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "member.h"
#include "plat/fs.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

bool flagOf(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
std::string textIn(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t numIn(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

selfcheckResult selfcheckResult::from(const nlohmann::json& v) {
  selfcheckResult r;
  if (!v.is_object()) return r;
  r.InGroup = flagOf(v, "in_group");
  r.Online = flagOf(v, "online");
  r.Listed = flagOf(v, "listed");
  r.Sessions = numIn(v, "sessions");
  r.Phones = numIn(v, "phones");
  r.Group = flagOf(v, "group");
  r.Pushed = flagOf(v, "pushed");
  r.Name = textIn(v, "name");
  r.Why = textIn(v, "why");
  return r;
}

nlohmann::ordered_json selfcheckResult::json() const {
  return {{"in_group", InGroup},  {"online", Online}, {"listed", Listed},
          {"sessions", Sessions}, {"phones", Phones}, {"group", Group},
          {"pushed", Pushed},     {"name", Name},     {"why", Why}};
}

std::string selfcheckResult::words(bool pushAsked) const {
  std::string name = Name.empty() ? "This computer" : rcClean(Name);
  if (Why.empty() || Pushed || Why == "already told the phone today") {
    std::string n = Sessions <= 0 ? "no sessions" : Sessions == 1 ? "1 session" : fmt::format("{} sessions", Sessions);
    std::string out = fmt::format("{} is connected and your phone sees it ({} listed).\n", name, n);
    if (Pushed) out += "Told your phone.\n";
    else if (pushAsked) out += "Your phone was already told today.\n";
    return out;
  }
  return fmt::format("Your phone does not see {} yet: {}.\n", name, rcClean(Why));
}

base::Result<selfcheckResult> selfcheck(rcLocal& r, const base::Context& ctx, bool push, bool force) {
  if (auto err = r.loadKeys()) return std::unexpected(err);
  auto token = accessToken(r.c, ctx, "");
  if (!token) return std::unexpected(token.error());
  r.reloadState();
  nlohmann::json body =
      nlohmann::ordered_json{{"device", r.keys->id()}, {"device_name", r.st().Name}, {"force", force}, {"push", push}};
  nlohmann::json out;
  base::Error err = call(r.c, ctx, "POST", "/vxm/v1/xd/selfcheck", *token, &body, &out);
  selfcheckResult res = selfcheckResult::from(out);
  if (err) return std::unexpected(err);
  return res;
}

base::Error cmdCheck(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {});
  bool push = a.has("--push");
  auto res = selfcheck(r, ctx, push, push);
  if (!res) return res.error();
  if (a.has("--json")) return printJSON(*r.c.stdout_, res->json());
  say(r.c, res->words(push));
  return {};
}

void connectedCheck(rcDaemon& d, bool first, int64_t prevEnd) {
  if (plat::getEnv("VEXMOOR_XD_PUSH") == "0" || pathExists(d.r->dir + "/no-connected-push")) return;
  int64_t now = unixNow(d.c);
  if (!first && (prevEnd == 0 || now - prevEnd < 3600)) return;
  if (d.ctx.waitFor(20s)) return;
  auto [sub, cancel] = base::withTimeout(d.ctx, 20s);
  auto res = selfcheck(*d.r, sub, true, false);
  cancel();
  if (!res) {
    d.logf("selfcheck: " + res.error().text());
  } else if (res->Pushed) {
    d.logf(fmt::format("selfcheck: the phone sees this computer ({} sessions); told it", res->Sessions));
  } else {
    d.logf("selfcheck: " + rcClean(res->Why));
  }
}

void addCheckVerbs(std::map<std::string, rcVerbRow>& t) { t["check"] = {cmdCheck}; }

}  // namespace vxm
