// The device's session list: its rows, the compact line the relay keeps for the phone (at most
// 30 rows and 12 KiB, live ones first), the extra row files, and the loop that keeps the relay's
// copy current.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/adopt.h"
#include "agents/hook.h"
#include "agents/providers.h"
#include "agents/record.h"
#include "agents/transcript.h"
#include "agents/sesstitles.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/broker.h"
#include "connector/connector.h"
#include "connector/sessions.h"
#include "connector/xdcli.h"
#include "agents/xdcall.h"
#include "core/client.h"
#include "core/version.h"
#include "deskhost/deskhost.h"
#include "deskhost/noask.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "sessions/facts.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr size_t kExtraFileMax = 1 << 20;
constexpr size_t kExtraRowsMax = 200;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string firstOf(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// Code points of UTF-8 text; a stray byte counts as one.
size_t cpLen(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string cpPrefix(std::string_view s, size_t keep) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == keep) return std::string(s.substr(0, i));
      seen++;
    }
  }
  return std::string(s);
}

std::string agentWord(const rcSessionInfo& r, const char* k) {
  return r.Agent.is_object() ? rcRowText(r.Agent, k) : std::string();
}

}  // namespace

// ---- rows

std::string rcCutText(std::string_view s, size_t keep) {
  std::string one;
  bool space = false;
  for (char ch : base::trimSpace(s)) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      space = true;
      continue;
    }
    if (space) one.push_back(' ');
    space = false;
    one.push_back(ch);
  }
  if (cpLen(one) <= keep + 1) return one;
  return cpPrefix(one, keep) + "\xE2\x80\xA6";
}

// ---- the list line

nlohmann::ordered_json rcListBuild(std::vector<rcSessionInfo> rows, bool agents, int64_t at,
                                   const std::vector<std::pair<std::string, std::string>>& parents) {
  std::erase_if(rows, [](const rcSessionInfo& r) { return r.State == "moved"; });
  // Descendant counts by walking up each row's chain; a node met twice ends its walk, so a
  // loop of parents counts each ancestor once.
  auto countKids = [](const std::map<std::string, std::string>& up) {
    std::map<std::string, int64_t> kids;
    for (const auto& [child, parent] : up) {
      std::set<std::string> seen{child};
      std::string at = parent;
      while (!at.empty() && seen.insert(at).second) {
        kids[at]++;
        auto it = up.find(at);
        at = it == up.end() ? "" : it->second;
      }
    }
    return kids;
  };
  std::map<std::string, std::string> rowUp, storedUp;
  for (const auto& r : rows)
    if (!r.Parent.empty() && r.Parent != r.ID) rowUp[r.ID] = r.Parent;
  for (const auto& [child, parent] : parents)
    if (!parent.empty() && parent != child) storedUp[child] = parent;
  auto rowKids = countKids(rowUp), storedKids = countKids(storedUp);

  auto rank = [](const rcSessionInfo& r) { return r.Parent.empty() ? 0 : r.Lane.empty() ? 2 : 1; };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const rcSessionInfo& a, const rcSessionInfo& b) { return rank(a) < rank(b); });

  int64_t live = 0;
  std::vector<nlohmann::ordered_json> liveRows, otherRows;
  for (const auto& r : rows) {
    nlohmann::ordered_json row;
    row["id"] = r.ID;
    std::string kind = firstOf(r.Provider, r.Kind);
    row["kind"] = kind;
    std::string title = rcCutText(r.Title, 79);
    if (!title.empty()) row["title"] = title;
    std::string agentState = agentWord(r, "state");
    bool isLive = r.State != "gone" && r.State != "ended" && r.State != "moved" && r.State != "exited" &&
                  agentState != "exited" && agentState != "moved";
    row["state"] = isLive ? "live" : "ended";
    if (!agentState.empty()) row["agent"] = agentState;
    row["last"] = r.Last;
    if (!r.Parent.empty()) row["parent"] = r.Parent;
    if (r.ReadOnly) row["ro"] = true;
    if (!r.Sid.empty()) row["sid"] = r.Sid;
    int64_t kids = 0;
    if (auto it = rowKids.find(r.ID); it != rowKids.end()) kids = it->second;
    if (!r.Sid.empty())
      if (auto it = storedKids.find(kind + ":" + r.Sid); it != storedKids.end()) kids = std::max(kids, it->second);
    if (kids > 0) row["kids"] = kids;
    std::string project = r.ProjectSet || !r.Project.empty() ? r.Project : std::string();
    if (!project.empty()) row["project"] = project;
    std::string dir = folderOfSessionCwd(r.Cwd, project);
    if (!dir.empty()) row["dir"] = dir;
    if (r.Parent.empty() && !r.Lane.empty()) row["series"] = r.Lane;
    std::string model = rcCutText(agentWord(r, "model"), 39);
    if (!model.empty()) row["model"] = model;
    if (r.Blank) row["blank"] = true;
    if (isLive) {
      live++;
      liveRows.push_back(std::move(row));
    } else {
      otherRows.push_back(std::move(row));
    }
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto* group : {&liveRows, &otherRows})
    for (auto& r : *group)
      if (list.size() < kListRows) list.push_back(std::move(r));

  auto line = [&] {
    nlohmann::ordered_json v{
        {"t", "sessions"}, {"agents", agents}, {"live", live}, {"total", static_cast<int64_t>(rows.size())}};
    if (!list.empty()) v["rows"] = list;
    v["at"] = at;
    return v;
  };
  nlohmann::ordered_json v = line();
  while (!list.empty() && base::jsonEncode(v).size() > kListBytes) {
    list.erase(list.end() - 1);
    v = line();
  }
  return v;
}

// ---- what the agents said, and the agent programs here

namespace {

struct saidEntry {
  std::string path;
  int64_t mtime = 0;
  std::string text;
};
std::mutex saidMu;
std::map<std::string, saidEntry>& saidCache() {
  static std::map<std::string, saidEntry> m;
  return m;
}

struct appCache {
  std::mutex mu;
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  std::optional<base::Clock::time_point> at;
};
appCache& apps() {
  static appCache a;
  return a;
}

}  // namespace

std::string rcSaidOf(const std::string& sid) {
  saidEntry e;
  {
    std::lock_guard lk(saidMu);
    if (auto it = saidCache().find(sid); it != saidCache().end()) e = it->second;
  }
  if (e.path.empty()) e.path = claudeTranscriptIn(sid, xdClaudeRoots(""));
  if (e.path.empty()) return "";
  plat::FileInfo fi;
  if (plat::statPath(e.path, true, fi)) return "";
  // The transcript is read again only when it changed.
  if (fi.mtimeNs != e.mtime) {
    e.text = xdTranscriptLast(e.path);
    e.mtime = fi.mtimeNs;
  }
  std::lock_guard lk(saidMu);
  if (saidCache().size() > 200) saidCache().clear();
  saidCache()[sid] = e;
  return e.text;
}

void rcListSaid(nlohmann::ordered_json& line, const std::vector<rcSessionInfo>& rows, int64_t now) {
  if (!rcRelayFlag() || !line.value("agents", false) || !line.contains("rows")) return;
  std::map<std::string, const rcSessionInfo*> byID;
  for (const auto& r : rows) byID[r.ID] = &r;
  int said = 0;
  auto& list = line["rows"];
  for (auto& row : list) {
    if (said >= 4) break;
    auto it = byID.find(row.value("id", ""));
    if (it == byID.end()) continue;
    const rcSessionInfo& r = *it->second;
    if (firstOf(r.Provider, r.Kind) != "claude" || r.Sid.empty() || agentWord(r, "state") == "working" ||
        r.Last < now - 900)
      continue;
    std::string text = rcCutText(rcSaidOf(r.Sid), 359);
    if (text.empty()) continue;
    row["said"] = text;
    said++;
  }
  for (size_t i = list.size(); i > 0 && base::jsonEncode(line).size() > kListBytes; i--) list[i - 1].erase("said");
}

nlohmann::ordered_json rcListApps() {
  appCache& a = apps();
  std::lock_guard lk(a.mu);
  // The programs are looked for at most every ten minutes.
  if (!a.at || base::Clock::now() - *a.at >= 600s) {
    nlohmann::ordered_json found = nlohmann::ordered_json::array();
    for (const auto& row : providers()) {
      if (row.ID == "vxm") continue;
      providerState st = detectProvider(row, false);
      if (!st.Installed) continue;
      nlohmann::ordered_json app{{"id", st.ID}};
      if (st.SignedIn) app["in"] = true;
      found.push_back(app);
    }
    a.apps = found;
    a.at = base::Clock::now();
  }
  return a.apps;
}

// ---- the sources

std::vector<rcSessionInfo> rcDaemon::extraSessions() {
  std::vector<rcSessionInfo> out;
  std::string folder = r->dir.substr(0, r->dir.rfind('/')) + "/sessions.d";
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string n = e.path().filename().string();
    if (base::hasSuffix(n, ".json")) files.push_back(n);
  }
  std::sort(files.begin(), files.end());
  for (const auto& n : files) {
    auto text = base::readFile(folder + "/" + n, kExtraFileMax);
    if (!text) continue;
    auto v = base::jsonParse(*text);
    if (!v || !v->is_array()) continue;
    for (auto& row : rcSessionRows(*v, kExtraRowsMax)) out.push_back(std::move(row));
  }
  return out;
}

std::vector<rcSessionInfo> rcDaemon::listSessions() {
  std::vector<rcSessionInfo> rows = broker->infos();
  for (auto& row : vxmdList()) rows.push_back(std::move(row));
  for (auto& row : xdTabList()) rows.push_back(std::move(row));
  for (auto& row : extraSessions()) rows.push_back(std::move(row));
  // The Claude sessions of the person's own terminals, while agent sessions are on.
  if (xdEnabled()) rows = xdAdoptMerge(std::move(rows));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const rcSessionInfo& a, const rcSessionInfo& b) { return a.Last > b.Last; });
  return rows;
}

std::vector<rcSessionInfo> rcDaemon::xdTabList() {
  if (!xdEnabled()) return {};
  return xdDeskTabs().value_or(std::vector<rcSessionInfo>());
}

// ---- the relay's copy

void rcDaemon::listLoop(const base::Context& done, const std::function<base::Error(std::string_view)>& send) {
  std::string lastSent;
  auto sentAt = base::Clock::time_point{};
  std::string stateDir = deskStateDir(c);
  for (;;) {
    r->reloadState();
    std::vector<std::pair<std::string, std::string>> parents;
    for (const auto& [child, p] : loadSessParents(stateDir)) parents.emplace_back(child, p.parent);
    std::vector<rcSessionInfo> rows = listSessions();
    nlohmann::ordered_json line = rcListBuild(rows, r->st().Agents, 0, parents);
    rcListSaid(line, rows, unixNow());
    line.erase("at");
    if (auto found = rcListApps(); !found.empty()) line["apps"] = found;
    if (auto noAsk = noAskHere(c)) line["noask"] = *noAsk;
    line["at"] = 0;
    std::string bare = base::jsonEncode(line);
    if (bare != lastSent || base::Clock::now() - sentAt >= 60s) {
      line["at"] = unixNow();
      if (send(base::jsonEncode(line) + "\n")) return;
      lastSent = bare;
      sentAt = base::Clock::now();
    }
    if (done.waitFor(20s)) return;
  }
}

// ---- the services

void rcDaemon::serveSessions(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req) {
  auto end = begin(d, "", false, req);
  if (auto err = checkAgent(req)) {
    reply(err);
    end(0, 0);
    return;
  }
  std::vector<rcSessionInfo> rows = d.Grant.empty() ? listSessions() : broker->infosOf(d.Grant);
  if (reply({})) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : rows) list.push_back(row.json());
    (void)writeJSONLine(conn, nlohmann::ordered_json{{"build", buildID}, {"sessions", list}});
  }
  end(0, 0);
}

void rcDaemon::serveSessionKill(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req) {
  (void)conn;
  auto s = broker->get(req.id);
  if (!s) {
    reply(base::errorf("no session {} on this device", base::quote(req.id)));
    return;
  }
  if (auto err = checkAgent(req)) {
    reply(err);
    return;
  }
  auto end = begin(d, "end " + req.id, true, req);
  s->p->Close();
  reply({});
  end(0, 0);
}

}  // namespace vxm
