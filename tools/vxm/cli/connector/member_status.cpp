// What remote control is doing here and who is in the group: `status`, `devices`, `group`,
// `agents`, and the head push that makes the other members look at a changed log at once.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "connector/grants.h"
#include "base/tasks.h"
#include "base/text.h"
#include "connector/connector.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/settings.h"
#include "member.h"
#include "remote/devices.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

struct rcEarlier {
  std::string id, fingerprint;
  int64_t addedAt = 0;
};

std::vector<rcEarlier> rcEarlierKeys(const group& g, const std::string& id, const std::string& name,
                                     const std::string& kind) {
  std::vector<rcEarlier> out;
  if (name.empty()) return out;
  for (const auto& [did, d] : g.Devices) {
    if (d.Revoked || did == id || d.Name != name) continue;
    if (!kind.empty() && !d.Kind.empty() && d.Kind != kind) continue;
    out.push_back({did, rcFingerprint(did), d.AddedAt});
  }
  return out;  // the map is ordered by id
}

bool memberOf(const group& g, const std::string& id) {
  auto it = g.Devices.find(id);
  return it != g.Devices.end() && !it->second.Revoked;
}

std::string lastFileLine(const std::string& path) {
  auto text = base::readFile(path, 1 << 20);
  if (!text) return {};
  std::string_view t = base::trimSpace(*text);
  size_t nl = t.rfind('\n');
  return std::string(base::trimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

std::tm localTm(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string clock12(int64_t unix) {
  std::tm tm = localTm(unix);
  int h = tm.tm_hour % 12;
  return fmt::format("{}:{:02d} {}", h == 0 ? 12 : h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

// Local date and 24-hour time: "2026-12-28 15:04".
std::string dateTime(int64_t unix) {
  std::tm tm = localTm(unix);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

struct statusView {
  nlohmann::ordered_json json;
  bool on = false, running = false, member = false, agents = false;
  std::string name, fingerprint, vault, warning;
  int64_t devices = 0;
  nlohmann::json driving = nlohmann::json::array();
  nlohmann::json join;  // null when none
  std::vector<rcGrant> shares;
};

statusView buildStatus(rcLocal& r) {
  statusView v;
  r.reloadState();
  rcState s = r.st();
  group g = r.grp();
  std::string device = s.Device, fingerprint;
  bool member = false;
  std::optional<std::vector<rcEarlier>> earlier;
  if (!device.empty()) {
    fingerprint = rcFingerprint(device);
    member = memberOf(g, device);
    base::Error kerr = r.loadKeys();
    if (kerr && base::is(kerr, errNoDeviceKeys)) {
      member = false;
      earlier = rcEarlierKeys(g, "", s.Name, s.Kind);
    } else if (!kerr && r.keys->id() != device) {
      device = r.keys->id();
      fingerprint = rcFingerprint(device);
      member = memberOf(g, device);
    }
  } else if (!r.loadKeys()) {
    fingerprint = rcFingerprint(r.keys->id());
    // Unreadable settings lose the saved id, not the membership the keys and the log prove.
    if (!r.stateBad().empty()) {
      device = r.keys->id();
      member = memberOf(g, device);
    }
  }
  for (const auto& [id, d] : g.Devices)
    if (!d.Revoked) v.devices++;
  if (!earlier) earlier = rcEarlierKeys(g, device, s.Name, s.Kind);
  if (!member) {
    auto text = base::readFile(r.dir + "/join.json", 1 << 20);
    std::optional<nlohmann::json> j;
    if (text)
      if (auto parsed = base::jsonParse(*text)) j = *parsed;
    if (j && j->is_object() && j->value("expires", nlohmann::json(0)).is_number_integer() &&
        j->value("expires", int64_t{0}) > unixNow(r.c))
      v.join = *j;
  }
  std::string pidPath = r.dir + "/daemon.pid";
  long long pid = readPid(pidPath);
  v.running = pid > 0 && daemonIsOurs(pid, pidPath);
  if (v.running) {
    auto text = base::readFile(r.dir + "/active.json", 1 << 20);
    std::optional<nlohmann::json> a;
    if (text)
      if (auto parsed = base::jsonParse(*text)) a = *parsed;
    if (a && a->is_object() && a->contains("driving") && (*a)["driving"].is_array()) v.driving = (*a)["driving"];
  }
  v.on = s.On;
  v.member = member;
  v.agents = s.Agents;
  v.name = s.Name;
  v.fingerprint = fingerprint;
  v.vault = r.vault->name();
  v.warning = r.stateBad().empty() ? s.Fork : r.stateBad();
  auto& o = v.json;
  o["on"] = s.On;
  o["running"] = v.running;
  o["server"] = r.c.server;
  if (!device.empty()) o["device"] = device;
  if (!s.Name.empty()) o["name"] = s.Name;
  if (!s.Kind.empty()) o["kind"] = s.Kind;
  if (!fingerprint.empty()) o["fingerprint"] = fingerprint;
  o["member"] = member;
  o["agents"] = s.Agents;
  o["vault"] = v.vault;
  o["devices"] = v.devices;
  o["driving"] = v.driving;
  if (!v.warning.empty()) o["warning"] = v.warning;
  // The grantee's key is the connector's business; the status names who a share is for.
  nlohmann::ordered_json shares = nlohmann::ordered_json::array();
  v.shares = liveGrants(readGrants(r), unixNow(r.c));
  for (const auto& g : v.shares) {
    nlohmann::ordered_json row = g.json();
    row["noise"] = nullptr;
    shares.push_back(std::move(row));
  }
  if (!shares.empty()) o["shares"] = std::move(shares);
  o["dir"] = r.dir;
  if (s.UserOff) o["user_off"] = true;
  if (!v.join.is_null()) o["join"] = v.join;
  if (!earlier->empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : *earlier) {
      nlohmann::ordered_json row{{"id", e.id}, {"fingerprint", e.fingerprint}};
      if (e.addedAt != 0) row["added_at"] = e.addedAt;
      list.push_back(row);
    }
    o["earlier"] = list;
  }
  o["locked"] = deviceLocks(r.c);
  return v;
}

std::string field(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Error cmdStatus(rcLocal& r, const base::Context&, const std::vector<std::string>& args) {
  statusView v = buildStatus(r);
  if (readArgs(args, {}).has("--json")) return printJSON(*r.c.stdout_, v.json);
  std::string out;
  if (!v.on) out += "Remote control: off\n";
  else if (v.running) out += "Remote control: on\n";
  else out += "Remote control: on, but the connector is not running\n";
  if (v.member) {
    out += fmt::format("This device: {} ({}). Its keys: {}\n", v.name, v.fingerprint, v.vault);
    out += fmt::format("Group: {} devices. Agents may run jobs here: {}\n", v.devices, v.agents ? "on" : "off");
  }
  for (const auto& d : v.driving) {
    if (!d.is_object()) continue;
    if (field(d, "origin") == "agent") out += "AN AGENT IS RUNNING: ";
    int64_t since = d.value("since", nlohmann::json(0)).is_number_integer() ? d.value("since", int64_t{0}) : 0;
    out += fmt::format("BEING DRIVEN by {}: {} {}, since {}\n", rcClean(field(d, "peer_name")),
                       rcClean(field(d, "svc")), rcClean(field(d, "detail")), clock12(since));
  }
  for (const auto& g : v.shares)
    out += fmt::format("Shared with {} ({}) until {}; made by device {}. End it: vxm remote grant revoke this {}\n",
                       rcClean(g.Name), g.Scope, dateTime(g.Expires), rcFingerprint(g.By), g.ID);
  if (!v.join.is_null()) {
    std::string approvers;
    if (auto it = v.join.find("approvers"); it != v.join.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) approvers += (approvers.empty() ? "" : ", ") + rcClean(a.get<std::string>());
    if (approvers.empty()) approvers = "your phone or another of your devices";
    out += fmt::format("Waiting for approval on {} (request {}, until {}). This device shows {}. Or open: {}\n",
                       approvers, rcClean(field(v.join, "req")), clock12(v.join.value("expires", int64_t{0})),
                       rcClean(field(v.join, "fingerprint")), rcClean(field(v.join, "link")));
  } else if (!v.member) {
    if (std::string last = lastFileLine(r.dir + "/join.out"); !last.empty())
      out += "Last request to join: " + rcClean(last) + "\n";
  }
  if (!v.warning.empty()) out += "WARNING: " + rcClean(v.warning) + "\n";
  say(r.c, out);
  return {};
}

// The service's online list, or the local copy when the service contradicts it.
base::Result<std::vector<std::string>> pullOrLocal(rcLocal& r, const base::Context& ctx) {
  auto online = r.pull(ctx);
  if (!online && base::is(online.error(), errLogContradicts)) return std::vector<std::string>{};
  return online;
}

base::Error cmdDevices(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  if (auto err = r.requireMember()) return err;
  auto online = pullOrLocal(r, ctx);
  if (!online) return online.error();
  auto rows = deviceList(r, *online);
  if (readArgs(args, {}).has("--json")) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : rows) list.push_back(d.json());
    return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"devices", list}});
  }
  std::string out;
  for (const auto& d : rows)
    out += fmt::format("{:<20} {:<8} {:<9} {}{}\n", rcClean(d.name), rcClean(d.kind), d.fingerprint,
                       d.online ? "online" : "off or offline", d.self ? " (this device)" : "");
  say(r.c, out);
  return {};
}

base::Error cmdGroup(rcLocal& r, const base::Context&, const std::vector<std::string>&) {
  if (auto err = r.requireMember()) return err;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : deviceList(r, {})) list.push_back(d.json());
  return printJSON(*r.c.stdout_,
                   nlohmann::ordered_json{{"devices", list}, {"head", r.grp().Head}, {"self", r.keys->id()}});
}

base::Error cmdAgents(rcLocal& r, const base::Context&, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {});
  std::string action = a.pos.empty() ? "status" : a.pos[0];
  r.reloadState();
  if (action == "on" || action == "off") {
    if (action == "on" && !r.st().On) return base::newError("turn remote control on first");
    if (auto err = r.changeState([&](rcState& s) { s.Agents = action == "on"; })) return err;
  } else if (action != "status") {
    return base::newError("usage: vxm remote agents on|off|status");
  }
  bool on = r.st().Agents;
  if (a.has("--json")) return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"agents", on}});
  say(r.c, fmt::format("Agents may run jobs on this device: {}\n", on ? "on" : "off"));
  return {};
}

}  // namespace

std::vector<std::string> deviceLocks(client& c) {
  auto text = base::readFile(configDirOf(c.settings) + "/device-locks.json", 1 << 20);
  if (!text) return {};
  auto v = base::jsonParse(*text);
  // A file that cannot be read as the lock list locks remote control: a damaged lock must not
  // open what it closed.
  if (!v || !v->is_object() || (v->contains("locked") && !(*v)["locked"].is_array() && !(*v)["locked"].is_null()))
    return {"remote-control"};
  std::vector<std::string> out;
  if (auto it = v->find("locked"); it != v->end() && it->is_array())
    for (const auto& n : *it)
      if (n.is_string()) out.push_back(n.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

void pushHeads(rcLocal& r, const base::Context& ctx) {
  nlohmann::json reply;
  {
    auto [sub, cancel] = base::withTimeout(ctx, 15s);
    base::Error err = r.api(sub, "GET", "/log", nullptr, &reply);
    cancel();
    if (err) return;
  }
  std::vector<std::string> online;
  if (reply.is_object() && reply.contains("online") && reply["online"].is_array())
    for (const auto& o : reply["online"])
      if (o.is_string()) online.push_back(o.get<std::string>());
  group g = r.grp();
  std::string me = r.keys ? r.keys->id() : "";
  base::TaskGroup tasks(ctx);
  for (const auto& id : online) {
    auto it = g.Devices.find(id);
    if (id == me || it == g.Devices.end() || it->second.Revoked) continue;
    groupDevice d = it->second;
    tasks.go([&r, d](const base::Context& tctx) {
      auto [sub, cancel] = base::withTimeout(tctx, 5s);
      rcRequest req;
      req.svc = "status";
      rcReply reply;
      // The handshake carries this device's log length and head: that is what makes the other
      // side fetch the newer log. The answer itself is not needed.
      if (auto conn = r.openService(sub, d, req, &reply)) (void)(*conn)->Close();
      cancel();
    });
  }
  (void)tasks.waitFor(6s);
}

void addStatusVerbs(std::map<std::string, rcVerbRow>& t) {
  t["status"] = {cmdStatus};
  t["devices"] = t["ls"] = t["list"] = {cmdDevices};
  t["group"] = {cmdGroup};
  t["agents"] = {cmdAgents, true};
}

}  // namespace vxm
