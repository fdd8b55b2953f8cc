// What the connector keeps on record: who is driving this device ("active.json"), the audit
// log, the join requests the desktop app shows ("pending.json"), and the appended files.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/broker.h"
#include "autoapprove.h"
#include "connector/connector.h"
#include "member.h"
#include "core/client.h"
#include "files.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

nlohmann::ordered_json activeJSON(const rcActive& a) {
  nlohmann::ordered_json v{{"conn", a.Conn}, {"peer", a.Peer}, {"peer_name", a.PeerName}, {"svc", a.Svc}};
  if (!a.Detail.empty()) v["detail"] = a.Detail;
  if (!a.Origin.empty()) v["origin"] = a.Origin;
  v["since"] = a.Since;
  if (a.Detached) v["detached"] = true;
  return v;
}

std::string textOf(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t numOf(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

// ---- files

void rotateLog(const std::string& path, uint64_t max, int generations) {
  plat::FileInfo fi;
  if (plat::statPath(path, true, fi) || fi.size <= max) return;
  for (int g = generations; g > 1; g--)
    (void)plat::renamePath(path + "." + std::to_string(g - 1), path + "." + std::to_string(g));
  (void)plat::renamePath(path, path + ".1");
}

void appendLine(const std::string& path, std::string_view text) {
  auto fd = plat::openFd(path, plat::oflags::write | plat::oflags::create | plat::oflags::append, 0600);
  if (!fd) return;
  (void)plat::writeAll(fd->get(), text);
}

base::Error replaceInPlace(int fd, std::string_view text) {
  if (plat::SysError e = plat::truncateFd(fd, 0)) return base::newError(e.text());
  if (plat::SysError e = plat::rewindFd(fd)) return base::newError(e.text());
  if (plat::IoResult w = plat::writeAll(fd, text); w.err) return base::newError(w.err.text());
  return {};
}

// ---- recording a service

std::function<void(int64_t, int64_t)> rcDaemon::begin(const groupDevice& d, const std::string& detailIn, bool driving,
                                                      const rcRequest& req) {
  rcActive row;
  row.Conn = std::to_string(++nextID_);
  row.Peer = d.ID;
  row.PeerName = d.Name;
  row.Svc = req.svc;
  row.Detail = req.origin == "agent" && !detailIn.empty() ? "[agent] " + detailIn : detailIn;
  row.Origin = req.origin;
  row.Since = unixNow();
  bool first = false;
  if (driving) {
    {
      std::lock_guard lk(mu);
      first = true;
      for (const auto& [k, a] : active)
        if (a.Peer == d.ID) first = false;
      active[row.Conn] = row;
    }
    writeActive();
  } else if (!logLook(d, req.svc)) {
    return [](int64_t, int64_t) {};
  }
  auditLine("start", d.ID, d.Name, req.svc, row.Detail, 0, 0, 0);
  if (driving && first)
    notify("Vexmoor: being driven", rcClean((req.origin == "agent" ? "An agent on " : "") + d.Name) +
                                        " is using this computer (" + req.svc +
                                        "). Turn remote control off to stop it.");
  auto started = base::Clock::now();
  return [this, row, driving, started](int64_t in, int64_t out) {
    if (driving) {
      {
        std::lock_guard lk(mu);
        active.erase(row.Conn);
      }
      writeActive();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - started).count();
    auditLine("end", row.Peer, row.PeerName, row.Svc, row.Detail, in, out, ms);
  };
}

bool rcDaemon::logLook(const groupDevice& d, const std::string& svc) {
  if (r->keys && d.ID == r->keys->id()) return false;
  std::lock_guard lk(mu);
  std::string key = d.ID + "/" + svc;
  auto now = base::Clock::now();
  if (auto it = looked_.find(key); it != looked_.end() && now - it->second < 10min) return false;
  looked_[key] = now;
  return true;
}

void rcDaemon::auditLine(const std::string& ev, const std::string& peer, const std::string& peerName,
                         const std::string& svc, std::string detail, int64_t in, int64_t out, int64_t ms) {
  std::lock_guard lk(auditMu_);
  std::string path = r->dir + "/audit.log";
  rotateLog(path, 5 << 20, 2);
  if (detail.size() > 2048) detail = detail.substr(0, 2048) + "...";
  nlohmann::ordered_json v{
      {"detail", detail},      {"ev", ev},   {"in", in},       {"ms", ms}, {"out", out}, {"peer", peer},
      {"peer_name", peerName}, {"svc", svc}, {"ts", unixNow()}};
  appendLine(path, base::jsonEncode(v) + "\n");
}

std::vector<nlohmann::json> rcDaemon::auditTail(int64_t n) {
  if (n < 1 || n > 2000) n = 200;
  return readAuditTail(r->dir + "/audit.log", n);
}

void rcDaemon::writeActive() {
  std::lock_guard lk(activeMu_);
  nlohmann::ordered_json v;
  {
    std::lock_guard lk2(mu);
    v["pid"] = plat::currentPid();
    v["online"] = online ? nlohmann::ordered_json(*online) : nlohmann::ordered_json();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& [k, a] : active) rows.push_back(activeJSON(a));
    v["driving"] = rows;
  }
  for (const auto& a : broker->leftRunning()) v["driving"].push_back(activeJSON(a));
  (void)writeAtomic(r->dir + "/active.json", base::jsonEncode(v), 0600);
}

int rcDaemon::activeCount() {
  std::lock_guard lk(mu);
  return static_cast<int>(active.size());
}

// ---- mail and joins

void rcDaemon::fetchMail() {
  auto [sub, cancel] = base::withTimeout(ctx, 30s);
  if (auto err = r->fetchInbox(sub)) logf("mail: " + err.text());
  cancel();
  applyGrantMail();
}

void rcDaemon::joinChanged(const std::string& req, const std::string& name, const std::string& state) {
  auto [sub, cancel] = base::withTimeout(ctx, 20s);
  nlohmann::json list;
  base::Error err = r->api(sub, "GET", "/join", nullptr, &list);
  cancel();
  if (err) {
    logf("join: " + err.text());
    return;
  }
  if (!list.is_object()) list = nlohmann::json::object();
  nlohmann::json pending = list.value("pending", nlohmann::json::array());
  nlohmann::json added = list.value("added", nlohmann::json::array());
  if (!pending.is_array()) pending = nlohmann::json::array();
  if (!added.is_array()) added = nlohmann::json::array();
  bool autoOwn = list.value("auto_own", nlohmann::json(false)).is_boolean() && list.value("auto_own", false);
  bool announcedAuto = false;
  for (const auto& p : pending)
    if (p.is_object() && p.value("auto", nlohmann::json(false)) == true && textOf(p, "req") == req && !req.empty())
      announcedAuto = true;
  writePending(pending, added, autoOwn);
  for (const auto& p : readPendingList(list))
    if (!req.empty() && p.req == req) autoApprove(*this, p);
  if (!req.empty() && state.empty() && !announcedAuto)
    notify("A device wants to join",
           rcClean(name) + " is waiting. Open Vexmoor on any of your devices and tap Approve.");
}

void rcDaemon::writePending(const nlohmann::json& pending, const nlohmann::json& added, bool autoOwn) {
  std::string me = r->keys ? r->keys->id() : "";
  nlohmann::ordered_json addedRows = nlohmann::ordered_json::array(), pendingRows = nlohmann::ordered_json::array();
  for (const auto& a : added) {
    if (!a.is_object() || textOf(a, "id") == me) continue;
    addedRows.push_back({{"at", numOf(a, "at")},
                         {"id", textOf(a, "id")},
                         {"kind", rcClean(textOf(a, "kind"))},
                         {"name", rcClean(textOf(a, "name"))},
                         {"where", rcClean(textOf(a, "where"))}});
  }
  for (const auto& p : pending) {
    if (!p.is_object()) continue;
    std::string id = textOf(p, "id");
    pendingRows.push_back({{"auto", p.value("auto", nlohmann::json(false)) == true},
                           {"created", numOf(p, "created")},
                           {"expires", numOf(p, "expires")},
                           {"fingerprint", rcFingerprint(id)},
                           {"kind", rcClean(textOf(p, "kind"))},
                           {"name", rcClean(textOf(p, "name"))},
                           {"replaces", r->replacesName(id, textOf(p, "machine"), textOf(p, "kind"))},
                           {"req", textOf(p, "req")},
                           {"where", rcClean(textOf(p, "where"))}});
  }
  nlohmann::ordered_json v{{"added", addedRows}, {"at", unixNow()}, {"auto_own", autoOwn}, {"pending", pendingRows}};
  std::string text;
  try {
    text = base::jsonEncode(v);
  } catch (const std::exception&) {
    return;
  }
  // Written whole: the desktop app reads it every 2 s and must never see half of it.
  (void)writeAtomic(r->dir + "/pending.json", text, 0600);
}

}  // namespace vxm
