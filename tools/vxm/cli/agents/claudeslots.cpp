// Sign-in slots, their room and their ranking.
#include "agents/claudeslots.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "agents/claudeaccts.h"
#include "agents/providers.h"
#include "agents/record.h"
#include "base/json.h"
#include "base/text.h"
#include "internal.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

bool sameDir(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  fs::path ra = fs::canonical(a, ea), rb = fs::canonical(b, eb);
  if (!ea && !eb) return ra == rb;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

struct usageWin {
  double util = 0;
  int64_t reset = 0;
  std::string status;
};

// One window of a reading; false when a member has another type.
bool readWin(const nlohmann::json& o, const char* key, usageWin& w) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  if (auto u = it->find("utilization"); u != it->end() && !u->is_null()) {
    if (!u->is_number()) return false;
    w.util = u->get<double>();
    if (!std::isfinite(w.util)) return false;
  }
  if (auto r = it->find("resetsAt"); r != it->end() && !r->is_null()) {
    if (!r->is_number_integer()) return false;
    w.reset = r->get<int64_t>();
  }
  if (auto s = it->find("status"); s != it->end() && !s->is_null()) {
    if (!s->is_string()) return false;
    w.status = s->get<std::string>();
  }
  return true;
}

}  // namespace

std::optional<int64_t> markerOf(const std::string& path) {
  std::string text;
  if (!readSmallFile(path, 64, text)) return std::nullopt;
  std::string_view t = base::trimSpace(text);
  if (t.empty() || t.size() > 18 || !base::allDigits(t)) return std::nullopt;
  return std::stoll(std::string(t));
}

std::string acctKey(const acctSlot& s) {
  if (!s.Email.empty()) return base::lower(s.Email);
  return "dir:" + s.WSL + ":" + s.Name;
}

std::string acctLabel(const acctSlot& s) { return s.Email.empty() ? s.Name : s.Email; }

std::string claudeDefaultLocal() { return homePath(othersHome(), ".claude"); }

std::vector<acctSlot> acctSlotsHere() {
  std::vector<acctSlot> out;
  bool hasDefault = false;
  for (const auto& a : claudeAccounts()) {
    out.push_back({a.Name, a.Dir, a.Dir.empty() ? claudeDefaultLocal() : a.Dir, claudeEmail(a.Dir), ""});
    hasDefault = hasDefault || a.Dir.empty();
  }
  if (!hasDefault)
    if (std::string mail = claudeEmail(""); !mail.empty())
      out.push_back({"default", "", claudeDefaultLocal(), mail, ""});
  return out;
}

std::optional<acctSlot> slotOf(const std::vector<acctSlot>& slots, const std::string& cfgIn) {
  std::string cfg = cfgIn;
  if (!cfg.empty() && sameDir(cfg, claudeDefaultLocal())) cfg.clear();
  for (const auto& s : slots)
    if (s.Cfg == cfg || (!s.Cfg.empty() && !cfg.empty() && sameDir(s.Cfg, cfg))) return s;
  return std::nullopt;
}

bool slotSignedIn(const std::string& exe, const acctSlot& s) {
  if (!s.WSL.empty()) return !s.Email.empty() && fileExists(homePath(s.Local, ".credentials.json"));
  return claudeAuthRead(exe, s.Cfg, std::chrono::seconds(120)).ok;
}

std::string acctLimitsPath() { return homePath(xdDir(), "claude-limits.json"); }

std::map<std::string, acctLimit> acctLimitsLoad() {
  std::map<std::string, acctLimit> out;
  std::string text;
  if (!readSmallFile(acctLimitsPath(), 16u << 20, text)) return out;
  auto j = base::jsonParse(text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it->is_object()) return {};
    acctLimit l;
    auto u = it->find("until"), w = it->find("why"), a = it->find("at");
    if ((u != it->end() && !u->is_number_integer()) || (w != it->end() && !w->is_string()) ||
        (a != it->end() && !a->is_number_integer()))
      return {};
    if (u != it->end()) l.until = u->get<int64_t>();
    if (w != it->end()) l.why = w->get<std::string>();
    if (a != it->end()) l.at = a->get<int64_t>();
    out[it.key()] = l;
  }
  return out;
}

acctRoom acctRoomOf(const std::map<std::string, acctLimit>& limits, int64_t now, const acctSlot& s) {
  acctRoom r;
  if (auto it = limits.find(acctKey(s)); it != limits.end() && it->second.until > now) r.Until = it->second.until;
  if (!s.WSL.empty() || !validAcctName(s.Name)) return r;
  std::string ai = aiStateDir();
  if (auto m = markerOf(homePath(homePath(ai, "acct-limited"), s.Name)); m && *m > now && *m > r.Until) r.Until = *m;
  std::string text;
  if (!readSmallFile(homePath(homePath(ai, "acct-usage"), s.Name + ".json"), 1u << 20, text)) return r;
  auto j = base::jsonParse(text);
  if (!j || !j->is_object()) return r;
  usageWin h5, d7;
  std::string status;
  if (auto st = j->find("status"); st != j->end() && !st->is_null()) {
    if (!st->is_string()) return r;
    status = st->get<std::string>();
  }
  if (!readWin(*j, "five_hour", h5) || !readWin(*j, "seven_day", d7)) return r;
  r.Known = true;
  r.H5 = h5.reset > 0 && h5.reset <= now ? 0 : h5.util;
  r.D7 = d7.reset > 0 && d7.reset <= now ? 0 : d7.util;
  r.H5Reset = h5.reset;
  r.D7Reset = d7.reset;
  if (status == "rejected" && std::max(r.H5, r.D7) > 0 && r.Until == 0) {
    if (h5.status == "rejected" && h5.reset > now) r.Until = h5.reset;
    else if (d7.status == "rejected" && d7.reset > now) r.Until = d7.reset;
  }
  return r;
}

std::vector<acctChoice> acctRank(const std::vector<acctSlot>& slots, const std::map<std::string, int>& load,
                                 int64_t now) {
  auto limits = acctLimitsLoad();
  std::vector<acctChoice> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& s : slots) {
    if (!seen.insert({acctKey(s), s.Cfg}).second) continue;
    acctRoom room = acctRoomOf(limits, now, s);
    if (room.Until > now) continue;
    double score = 0.5;
    if (room.Known) {
      score = std::max(room.H5, room.D7);
      if (score >= 0.98) continue;
    }
    if (auto it = load.find(acctKey(s)); it != load.end()) score += 0.1 * it->second;
    if (room.Known && room.D7Reset > now && room.D7Reset - now < 86400 && room.D7 < 0.85) score -= 0.15;
    out.push_back({s, room, score});
  }
  std::stable_sort(out.begin(), out.end(), [](const acctChoice& a, const acctChoice& b) { return a.Score < b.Score; });
  return out;
}

}  // namespace vxm
