// Adoption: the Claude Code sessions of the person's own terminals, found by their recently
// written transcripts in every Claude config folder here and in the running WSL distributions.
//
// One cache per process under one lock: the scan holds it for its whole run (callers within
// 5 s share its result), and takes a record's lock only while holding it. A connector lives for
// weeks, so rows unseen for a day and records unused for an hour are let go.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "agentfiles.h"
#include "agents/adopt.h"
#include "agents/live.h"
#include "agents/sessions.h"
#include "agents/wsl.h"
#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr size_t kKeepSessions = 200;
constexpr size_t kKeepSubagents = 40;
constexpr size_t kLooseMax = 30;
constexpr int64_t kFreshSession = 120;
constexpr int64_t kFreshSubagent = 90;
constexpr auto kScanReuse = 5s;
constexpr auto kRowKeep = 24h;
constexpr auto kRecordKeep = 1h;
constexpr size_t kGistTail = 256 * 1024;
constexpr size_t kGistEntries = 2000;
constexpr size_t kMetaMax = 64 * 1024;

adoptLinks& links() {
  static adoptLinks l;
  return l;
}

struct keptRow {
  xdAdoptRow row;
  base::Clock::time_point seen;
};
struct keptRecord {
  std::shared_ptr<xdAgent> rec;
  base::Clock::time_point used;
};

struct adoptCache {
  std::mutex mu;
  base::Clock::time_point at{};
  std::optional<std::vector<xdAdoptRow>> rows;
  std::map<std::string, keptRecord> records;
  std::map<std::string, keptRow> byID;
};

adoptCache& cache() {
  static adoptCache c;
  return c;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t nl = s.find('\n', at);
    out.push_back(s.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) return out;
    at = nl + 1;
  }
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string resolved(const std::string& dir) {
  std::error_code ec;
  auto p = std::filesystem::canonical(dir, ec);
  return ec ? dir : p.string();
}

// "lane NAME" for a title that a lane's brief begins with.
std::string laneTitle(const std::string& title) {
  static const RE2 re(R"(^(?i:(?:you are )?lane)[: ]+([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)[,.( ])");
  std::string name;
  if (RE2::PartialMatch(title, re, &name)) return "lane " + name;
  return title;
}

nlohmann::json agentPart(const std::string& state, const std::string& model, bool send, bool stop) {
  xdAgentInfo info;
  info.State = state;
  info.Events = true;
  info.Model = model;
  info.Send = send;
  info.Stop = stop;
  return nlohmann::json::parse(xdAgentInfoJSON(info).dump());
}

struct found {
  std::string sid, path, distro;
  int64_t last = 0;
};

// Every transcript of a root's projects written since the cutoff (or of an adopted project).
void walkRoot(const std::string& root, const std::string& distro, int64_t cutoff, const std::set<std::string>& keys,
              std::vector<found>& out) {
  const std::string projects = root + "/projects";
  for (const std::string& key : folderNames(projects)) {
    const std::string folder = projects + "/" + key;
    if (!isFolder(folder)) continue;
    for (const std::string& name : folderNames(folder)) {
      if (!base::hasSuffix(name, ".jsonl") || name.size() == 6) continue;
      const std::string path = folder + "/" + name;
      int64_t mtime = 0;
      uint64_t size = 0;
      if (!fileFacts(path, mtime, size) || size == 0) continue;
      if (mtime < cutoff && !keys.count(key)) continue;
      out.push_back({name.substr(0, name.size() - 6), path, distro, mtime});
    }
  }
}

}  // namespace

xdSubMeta xdSubagentMeta(const std::string& path) {
  xdSubMeta m;
  std::string text;
  if (!readSmallFile(path, kMetaMax, text)) return m;
  auto v = base::jsonParse(text);
  if (!v || !v->is_object()) return m;
  auto str = [&](const char* k) {
    auto it = v->find(k);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.description = str("description");
  m.agentType = str("agentType");
  m.model = str("model");
  auto it = v->find("finished");
  m.finished = it != v->end() && it->is_boolean() && it->get<bool>();
  m.read = true;
  return m;
}

namespace {

std::vector<xdAdoptRow> subagentRows(const rcSessionInfo& session, const std::string& transcript, int64_t cutoff,
                                     bool live, int64_t now) {
  std::vector<xdAdoptRow> out;
  const std::string folder = transcript.substr(0, transcript.size() - 6) + "/subagents";
  for (const std::string& file : folderNames(folder)) {
    if (!base::hasPrefix(file, "agent-") || !base::hasSuffix(file, ".jsonl")) continue;
    const std::string path = folder + "/" + file;
    int64_t mtime = 0;
    uint64_t size = 0;
    if (!fileFacts(path, mtime, size) || size == 0 || mtime < cutoff) continue;
    const std::string name = file.substr(0, file.size() - 6);
    xdSubMeta meta = xdSubagentMeta(path.substr(0, path.size() - 6) + ".meta.json");
    std::string title = meta.description.empty() ? "Subagent " + name.substr(6) : meta.description;
    bool running = !meta.finished && (now - mtime < kFreshSubagent || (live && meta.read));
    xdAdoptRow r;
    r.info.ID = session.ID + "/" + name;
    r.info.Kind = r.info.Provider = "claude";
    r.info.Title = cleanTitle(title);
    r.info.State = running ? "running" : "exited";
    r.info.Cwd = session.Cwd;
    r.info.Last = mtime;
    r.info.Sid = session.Sid;
    r.info.Host = "adopted";
    r.info.Agent = agentPart(running ? "working" : "exited", meta.model, false, false);
    r.info.ReadOnly = true;
    r.info.Wsl = session.Wsl;
    r.info.Parent = session.ID;
    r.path = path;
    r.side = true;
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const xdAdoptRow& a, const xdAdoptRow& b) { return a.info.Last > b.info.Last; });
  if (out.size() > kKeepSubagents) out.resize(kKeepSubagents);
  return out;
}

std::vector<xdAdoptRow> scanNow() {
  auto window = xdAdoptWindow();
  if (window.count() <= 0) return {};
  const int64_t now = nowUnix();
  const int64_t cutoff = now - window.count();

  std::map<std::string, claudeProc> live;
  for (auto& p : claudeLiveAll())
    if (!p.Sid.empty()) live.emplace(p.Sid, p);
  auto parents = links().parents ? links().parents() : std::map<std::string, std::string>();
  auto keys = adoptedKeys();

  std::vector<found> sessions;
  for (const std::string& root : xdClaudeConfigDirs()) walkRoot(root, "", cutoff, keys, sessions);
  for (const wslHome& h : wslHomes())
    for (const wslClaudeFolder& f : wslClaudeFolders(h))
      if (isFolder(f.Unc + "/projects")) walkRoot(f.Unc, h.Distro, cutoff, keys, sessions);
  // A session that moved away left its transcript here, fresh enough to read as running: it
  // runs on the other device. One written after it left came back.
  if (links().movedAway) {
    auto away = links().movedAway();
    std::erase_if(sessions, [&](const found& s) {
      auto it = away.find(s.sid);
      return it != away.end() && s.last <= it->second + 2;
    });
  }
  std::stable_sort(sessions.begin(), sessions.end(), [](const found& a, const found& b) { return a.last > b.last; });
  if (sessions.size() > kKeepSessions) sessions.resize(kKeepSessions);

  auto lanes = links().lanes ? links().lanes() : std::map<std::string, xdLaneRef>();
  std::vector<xdAdoptRow> rows;
  for (const found& s : sessions) {
    otherSession o;
    o.ID = s.sid;
    o.Provider = "claude";
    o.path = s.path;
    o.Last = s.last;
    o.wsl = s.distro;
    titleSession(o);

    std::string rowState = "exited", agentState = "exited";
    auto proc = live.find(s.sid);
    if (proc != live.end()) {
      rowState = "running";
      agentState = proc->second.Status == "busy" ? "working" : "idle";
    } else if (now - s.last < kFreshSession) {
      rowState = "running";
      agentState = "working";
    }
    bool send = proc != live.end() && proc->second.Peer >= 1 && !proc->second.Socket.empty();
    bool stop = false;

    xdAdoptRow r;
    r.info.ID = "a:" + s.sid;
    r.info.Kind = r.info.Provider = "claude";
    r.info.Title = laneTitle(o.Title);
    r.info.State = rowState;
    r.info.Cwd = o.Cwd;
    r.info.Last = s.last;
    r.info.Sid = s.sid;
    r.info.Host = "adopted";
    r.info.ReadOnly = true;
    r.info.Wsl = s.distro;
    if (auto lane = lanes.find(s.sid); lane != lanes.end()) {
      r.info.Title = r.info.Lane = lane->second.Name;
      r.info.Box = links().laneBox ? links().laneBox(lane->second.Dir) : std::string();
      send = true;
      stop = r.info.Box.empty();
    }
    r.info.Agent = agentPart(agentState, o.Model, send, stop);
    if (!r.info.Lane.empty() || rowState == "running") r.info.Gist = xdTranscriptGist(s.path);
    r.path = s.path;
    if (auto p = parents.find("claude:" + s.sid); p != parents.end()) r.parent = p->second;
    auto kids = subagentRows(r.info, s.path, cutoff, proc != live.end(), now);
    rows.push_back(std::move(r));
    std::move(kids.begin(), kids.end(), std::back_inserter(rows));
  }
  return rows;
}

}  // namespace

void installAdoptLinks(adoptLinks l) { links() = std::move(l); }
const adoptLinks& adoptLinksNow() { return links(); }

std::chrono::seconds xdAdoptWindow() {
  std::string v(base::trimSpace(plat::getEnv("VEXMOOR_XD_ADOPT_HOURS")));
  double hours = 24;
  if (!v.empty()) {
    char* end = nullptr;
    double got = std::strtod(v.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(got)) hours = got;
  }
  if (hours <= 0) return std::chrono::seconds(0);
  // A very long window is as good as no bound; kept within what a duration holds.
  hours = std::min(hours, 1e9);
  return std::chrono::seconds(static_cast<int64_t>(hours * 3600));
}

std::vector<std::string> xdClaudeConfigDirs() {
  std::vector<std::string> candidates{plat::getEnv("CLAUDE_CONFIG_DIR"), xdLoadConfig().ClaudeConfigDir};
  const std::string home = plat::homeDir();
  if (!home.empty()) {
    candidates.push_back(home + "/.claude");
    for (const std::string& name : folderNames(home + "/.claude-accounts"))
      candidates.push_back(home + "/.claude-accounts/" + name);
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    std::string dir = resolved(c);
    if (std::find(out.begin(), out.end(), dir) != out.end() || !isFolder(dir + "/projects")) continue;
    out.push_back(dir);
  }
  return out;
}

std::vector<xdAdoptRow> xdAdoptScan() {
  adoptCache& c = cache();
  std::lock_guard lk(c.mu);
  auto now = base::Clock::now();
  if (c.rows && now - c.at < kScanReuse) return *c.rows;
  c.rows = scanNow();
  c.at = now;
  for (const auto& r : *c.rows) c.byID[r.info.ID] = {r, now};
  std::erase_if(c.byID, [&](const auto& kv) { return now - kv.second.seen > kRowKeep; });
  std::erase_if(c.records, [&](const auto& kv) { return now - kv.second.used > kRecordKeep; });
  for (const auto& r : *c.rows) {
    auto it = c.records.find(r.info.ID);
    if (it == c.records.end()) continue;
    std::string want = rcShownState(r.info);
    if (it->second.rec->storedState() != want) it->second.rec->setState(want);
  }
  return *c.rows;
}

std::vector<rcSessionInfo> xdAdoptMerge(std::vector<rcSessionInfo> list) {
  std::vector<xdAdoptRow> rows = xdAdoptScan();
  auto parents = links().parents ? links().parents() : std::map<std::string, std::string>();
  std::map<std::string, std::string> listed;
  for (const auto& e : list)
    if (e.Provider == "claude" && !e.Sid.empty()) listed.emplace(e.Sid, e.ID);
  std::set<std::string> hasKids;
  for (const auto& [child, parent] : parents)
    if (size_t colon = parent.find(':'); colon != std::string::npos) hasKids.insert(parent.substr(colon + 1));
  for (const auto& r : rows)
    if (r.side) hasKids.insert(r.info.Sid);

  size_t loose = 0;
  for (const auto& r : rows) {
    const rcSessionInfo& s = r.info;
    if (!s.Parent.empty()) {
      list.push_back(s);
      continue;
    }
    if (listed.count(s.Sid)) continue;
    auto p = parents.find("claude:" + s.Sid);
    bool hasParent = p != parents.end() && !p->second.empty();
    if (s.State != "running" && s.Lane.empty() && !hasParent && !hasKids.count(s.Sid)) {
      if (xdTempDir(s.Cwd) || loose >= kLooseMax) continue;
      loose++;
    }
    list.push_back(s);
    listed[s.Sid] = s.ID;
  }

  for (auto& e : list) {
    if (base::hasPrefix(e.Parent, "a:")) {
      if (auto it = listed.find(e.Parent.substr(2)); it != listed.end() && !it->second.empty()) e.Parent = it->second;
      continue;
    }
    if (!e.Parent.empty() || e.Sid.empty()) continue;
    auto p = parents.find(e.Provider + ":" + e.Sid);
    if (p == parents.end() || p->second.empty()) continue;
    size_t colon = p->second.find(':');
    if (colon == std::string::npos || p->second.substr(0, colon) != "claude") continue;
    auto it = listed.find(p->second.substr(colon + 1));
    if (it != listed.end() && !it->second.empty() && it->second != e.ID) e.Parent = it->second;
  }
  xdFoldRepeats(list);
  return list;
}

std::shared_ptr<xdAgent> xdAdoptAgent(const std::string& id) {
  adoptCache& c = cache();
  std::optional<xdAdoptRow> row;
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.records.find(id); it != c.records.end()) {
      it->second.used = base::Clock::now();
      return it->second.rec;
    }
    if (auto it = c.byID.find(id); it != c.byID.end()) row = it->second.row;
  }
  if (!row) {
    (void)xdAdoptScan();
    std::lock_guard lk(c.mu);
    if (auto it = c.byID.find(id); it != c.byID.end()) row = it->second.row;
  }
  if (!row) return nullptr;
  auto rec = newXDAgent("claude", row->info.Sid, row->info.Cwd, "");
  rec->setTranscript(row->path, row->side);
  rec->setState(rcShownState(row->info));
  std::lock_guard lk(c.mu);
  // Another caller may have made one meanwhile: every caller gets the first.
  return c.records.emplace(id, keptRecord{rec, base::Clock::now()}).first->second.rec;
}

std::string xdAdoptPath(const std::string& id) {
  auto look = [&]() -> std::optional<std::string> {
    adoptCache& c = cache();
    std::lock_guard lk(c.mu);
    if (auto it = c.byID.find(id); it != c.byID.end()) return it->second.row.path;
    return std::nullopt;
  };
  if (auto p = look()) return *p;
  (void)xdAdoptScan();
  return look().value_or("");
}

int xdLiveSubagents(const std::string& sid) {
  int n = 0;
  for (const auto& r : xdAdoptScan())
    if (r.side && r.info.Sid == sid && r.info.State == "running") n++;
  return n;
}

void xdAdoptForget() {
  adoptCache& c = cache();
  std::lock_guard lk(c.mu);
  c.rows.reset();
  c.records.clear();
  c.byID.clear();
}

// ---- the gist

namespace {

struct gistEnt {
  int64_t mod = 0;
  uint64_t size = 0;
  std::string text;
};
std::mutex gistMu;
std::map<std::string, gistEnt>& gists() {
  static std::map<std::string, gistEnt> m;
  return m;
}

}  // namespace

std::string xdTranscriptGist(const std::string& path) {
  plat::FileInfo fi;
  if (path.empty() || plat::statPath(path, true, fi) || fi.type != plat::FileType::regular) return "";
  {
    std::lock_guard lk(gistMu);
    auto it = gists().find(path);
    if (it != gists().end() && it->second.mod == fi.mtimeNs && it->second.size == fi.size) return it->second.text;
  }
  std::string text = xdGistRead(path, static_cast<int64_t>(fi.size));
  std::lock_guard lk(gistMu);
  if (gists().size() > kGistEntries) gists().clear();
  gists()[path] = {fi.mtimeNs, fi.size, text};
  return text;
}

std::string xdGistRead(const std::string& path, int64_t) {
  std::string tail;
  if (!readSuffix(path, kGistTail, tail)) return "";
  std::vector<std::string_view> lines = splitLines(tail);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("\"assistant\"") == std::string_view::npos) continue;
    auto v = base::jsonParse(*it);
    if (!v || !v->is_object()) continue;
    auto type = v->find("type");
    if (type == v->end() || *type != "assistant") continue;
    if (auto side = v->find("isSidechain"); side != v->end() && *side == true) continue;
    auto msg = v->find("message");
    if (msg == v->end() || !msg->is_object()) continue;
    auto content = msg->find("content");
    if (content == msg->end()) continue;
    std::string text;
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      for (const auto& part : *content) {
        if (!part.is_object() || part.value("type", nlohmann::json()) != "text") continue;
        auto t = part.find("text");
        if (t != part.end() && t->is_string() && !base::trimSpace(t->get<std::string>()).empty()) text = *t;
      }
    }
    if (std::string g = xdGistLine(text); !g.empty()) return g;
  }
  return "";
}

std::string xdGistLine(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; };
  auto marks = [](char ch) { return ch == '#' || ch == '*' || ch == '`' || ch == '>' || ch == '-'; };
  auto strip = [](std::string_view s, auto pred) {
    while (!s.empty() && pred(s.front())) s.remove_prefix(1);
    while (!s.empty() && pred(s.back())) s.remove_suffix(1);
    return s;
  };
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view s = strip(strip(strip(*it, blank), marks), blank);
    if (!s.empty()) return cleanTitle(std::string(s));
  }
  return "";
}

void xdFoldRepeats(std::vector<rcSessionInfo>& rows) {
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
  for (size_t i = 0; i < rows.size(); i++) {
    const rcSessionInfo& r = rows[i];
    if (r.Host != "adopted" || !r.Parent.empty() || !r.Lane.empty() || !xdTempDir(r.Cwd) ||
        r.ID.find('/') != std::string::npos)
      continue;
    groups[{r.Cwd, r.Title}].push_back(i);
  }
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    size_t kept = members[0];
    for (size_t i : members)
      if (rows[i].Last > rows[kept].Last) kept = i;
    for (size_t i : members)
      if (i != kept) rows[i].Parent = rows[kept].ID;
  }
}

bool xdTempDir(const std::string& dir) {
  if (dir.empty()) return false;
  for (std::string base : {plat::tempDir(), std::string("/tmp"), std::string("/private/tmp"),
                           std::string("/var/folders"), std::string("/private/var/folders")}) {
    if (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) continue;
    if (dir == base || base::hasPrefix(dir, base + "/")) return true;
  }
  return false;
}

}  // namespace vxm
