// How a membership ends or changes hands: revoking a device, replacing a machine's older
// entries, new keys for this device, forgetting it, and wiping the service's copy of the group.
#include <chrono>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"
#include "connector/connector.h"
#include "core/client.h"
#include "member.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"

namespace vxm {

using namespace std::chrono_literals;

std::vector<std::string> replaceOld(rcLocal& r, const base::Context& ctx, const std::string& id,
                                    const std::string& machine, const std::string& kind) {
  std::vector<std::string> out;
  if (machine.empty() || !r.keys) return out;
  std::string me = r.keys->id();
  group g = r.grp();
  for (const auto& [did, d] : g.Devices) {
    if (d.Revoked || did == id || did == me || d.Machine != machine || d.Kind != kind) continue;
    logEntry e;
    e.Op = "revoke";
    e.Subject = did;
    e.Ts = unixNow(r.c);
    e.Why = "replaced";
    if (auto err = r.appendEntry(ctx, e)) {
      sayErr(r.c,
             fmt::format("vxm: added, but could not remove the old entry for {}: {}\n", rcClean(d.Name), err.text()));
      continue;
    }
    out.push_back(did);
  }
  if (!out.empty())
    sayErr(r.c,
           fmt::format("Replaced {} older entr{} for the same device.\n", out.size(), out.size() == 1 ? "y" : "ies"));
  return out;
}

namespace {

struct rcSignIn {
  std::string label, with;
  int64_t used = 0, withAt = 0;
  bool online = false;
};

std::vector<rcSignIn> signIns(const nlohmann::json& v, const char* key) {
  std::vector<rcSignIn> out;
  if (!v.is_object() || !v.contains(key) || !v[key].is_array()) return out;
  for (const auto& s : v[key]) {
    if (!s.is_object()) continue;
    rcSignIn x;
    auto t = [&](const char* k) { return s.contains(k) && s[k].is_string() ? s[k].get<std::string>() : ""; };
    auto n = [&](const char* k) { return s.contains(k) && s[k].is_number_integer() ? s[k].get<int64_t>() : 0; };
    x.label = t("label");
    x.with = t("with");
    x.used = n("used");
    x.withAt = n("with_at");
    x.online = s.contains("online") && s["online"].is_boolean() && s["online"].get<bool>();
    out.push_back(x);
  }
  return out;
}

std::string labelOf(const rcSignIn& s) { return s.label.empty() ? "a sign-in" : base::quote(rcClean(s.label)); }

base::Result<bool> revokeAsk(rcLocal& r, const base::Context& ctx, const groupDevice& d, bool yes) {
  nlohmann::json plan;
  {
    auto [sub, cancel] = base::withTimeout(ctx, 15s);
    base::Error err = r.api(sub, "GET", "/revoke-plan?dev=" + base::queryEscape(d.ID), nullptr, &plan);
    cancel();
    if (err) return true;
  }
  int64_t now = unixNow(r.c);
  group g = r.grp();
  std::string out;
  for (const auto& k : signIns(plan, "kept")) {
    std::string other = "another of your devices";
    if (auto it = g.Devices.find(k.with); it != g.Devices.end() && !it->second.Revoked)
      other = rcClean(it->second.Name) + " " + rcFingerprint(k.with);
    out += fmt::format("{} stays signed in: {} uses it too ({}).\n", labelOf(k), other,
                       k.online ? "online now" : "used " + agoWords(now, k.withAt));
  }
  auto gone = signIns(plan, "signed_out");
  for (const auto& s : gone)
    out += fmt::format("Removing {} also signs out {}{}.\n", rcClean(d.Name), labelOf(s),
                       s.used > 0 ? " (used " + agoWords(now, s.used) + ")" : "");
  say(r.c, out);
  if (gone.empty() || yes) return true;
  auto line = promptLine(*r.c.stdin_, *r.c.stdout_, "Revoke anyway? [y/N] ");
  if (line && (base::lower(*line) == "y" || base::lower(*line) == "yes")) return true;
  say(r.c, "Nothing changed. (--yes revokes without asking.)\n");
  return false;
}

base::Error pullPastFork(rcLocal& r, const base::Context& ctx) {
  if (auto p = r.pull(ctx); !p && !base::is(p.error(), errLogContradicts)) return p.error();
  return {};
}

base::Error cmdRevoke(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  if (auto err = r.requireMember()) return err;
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 1) return base::newError("usage: vxm remote revoke DEVICE [--yes]");
  if (auto err = pullPastFork(r, ctx)) return err;
  auto d = r.findDevice(a.pos[0]);
  if (!d) return d.error();
  auto go = revokeAsk(r, ctx, *d, a.has("--yes"));
  if (!go) return go.error();
  if (!*go) return {};
  logEntry e;
  e.Op = "revoke";
  e.Subject = d->ID;
  e.Ts = unixNow(r.c);
  if (auto err = r.appendEntry(ctx, e)) return err;
  pushHeads(r, ctx);
  say(r.c, fmt::format("Revoked {}. It can no longer reach your devices.\n", rcClean(d->Name)));
  return {};
}

base::Error cmdRekey(rcLocal& r, const base::Context& ctx, const std::vector<std::string>&) {
  if (auto err = r.requireMember()) return err;
  if (auto err = pullPastFork(r, ctx)) return err;
  deviceKeys old = *r.keys;
  group g = r.grp();
  auto self = g.Devices.find(old.id());
  if (self == g.Devices.end() || self->second.Revoked)
    return base::newError("this device is not in its group any more");
  std::string name = self->second.Name, kind = self->second.Kind;
  auto fresh = newDeviceKeys();
  if (!fresh) return fresh.error();
  bool stopped = stopConnector(r);
  struct restart {
    rcLocal& r;
    bool on;
    ~restart() {
      if (!on) return;
      r.reloadState();
      if (r.st().On) (void)startDaemon(r);
    }
  } again{r, stopped};
  rcJoinReq q;
  q.id = fresh->id();
  q.noise = fresh->noiseKey().pub;
  q.ssh = fresh->sshPub();
  q.name = name;
  q.kind = kind;
  q.pop = base::ed25519Sign(fresh->signKey().secret, joinPop(q.noise, q.ssh, name, kind)).value_or("");
  q.machine = r.machine();
  if (auto err = r.appendEntry(ctx, addEntryFor(r.c, q))) return err;
  if (auto err = r.vault->save(r.dir, *fresh)) {
    return base::wrapError(
        "the new keys are in the group but the keychain did not take them (this device keeps its old keys): " +
            err.text(),
        {err});
  }
  auto back = r.vault->load(r.dir);
  if (!back || back->id() != fresh->id()) {
    // The vault must not be left holding keys that do not read back: the old ones go in again.
    (void)r.vault->save(r.dir, old);
    return base::newError("the keychain did not keep the new keys");
  }
  logEntry e;
  e.Op = "revoke";
  e.Subject = old.id();
  e.Ts = unixNow(r.c);
  e.Why = "replaced";
  if (auto err = r.appendEntry(ctx, e))
    sayErr(r.c, "vxm: new keys in use, but the old entry is still listed: " + err.text() + "\n");
  r.keys = *fresh;
  std::string id = fresh->id();
  if (auto err = r.changeState([&](rcState& s) { s.Device = id; })) return err;
  pushHeads(r, ctx);
  say(r.c, fmt::format("New keys for {}, signed in by the old ones; no approval needed. Fingerprint {}.\n",
                       rcClean(name), rcFingerprint(id)));
  return {};
}

base::Error cmdReset(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {});
  if (!a.has("--yes")) {
    auto line = promptLine(*r.c.stdin_, *r.c.stdout_,
                           "Wipe the server's copy of your device group? Do this only if every device is lost. Any "
                           "device you still have will refuse the new group until you run forget on it. [y/N] ");
    if (!line || base::lower(*line) != "y") return base::newError("not reset");
  }
  nlohmann::json body = nlohmann::json::object();
  if (auto err = r.api(ctx, "POST", "/reset", &body, nullptr)) return err;
  return cmdForget(r, ctx, {});
}

}  // namespace

std::string agoWords(int64_t now, int64_t past) {
  if (past <= 0) return "a while ago";
  int64_t d = now - past;
  if (d < 90) return "just now";
  if (d < 5400) return fmt::format("{} min ago", (d + 30) / 60);
  if (d > 129599) return fmt::format("{} days ago", d / 86400);
  return fmt::format("{} h ago", (d + 1800) / 3600);
}

base::Error cmdForget(rcLocal& r, const base::Context& ctx, const std::vector<std::string>&) {
  if (!r.loadKeys()) {
    group g = r.grp();
    auto it = g.Devices.find(r.keys->id());
    if (it != g.Devices.end() && !it->second.Revoked) {
      logEntry e;
      e.Op = "revoke";
      e.Subject = r.keys->id();
      e.Ts = unixNow(r.c);
      if (auto err = r.appendEntry(ctx, e))
        sayErr(r.c, "vxm: could not tell the others (revoke this device from another one): " + err.text() + "\n");
      else pushHeads(r, ctx);
    }
  }
  if (auto err = cmdOff(r, ctx)) return err;
  (void)r.vault->remove(r.dir);
  for (const char* f : {"log.json", "log.json.1", "state.json", "grants.json", "shared.json"})
    (void)plat::removeFile(r.dir + "/" + f);
  say(r.c, "This device's keys are gone. Turning remote control on again makes it a new device.\n");
  return {};
}

void addRevokeVerbs(std::map<std::string, rcVerbRow>& t) {
  t["revoke"] = {cmdRevoke, true};
  t["rekey"] = {cmdRekey, true};
  t["forget"] = {cmdForget, true};
  t["reset-group"] = {cmdReset, true};
}

}  // namespace vxm
