// The session listing: one reader per agent program, the sessions inside WSL, the lane and
// Antigravity facts, the bound, and the titling of the rows that are kept.
#include "agents/sessions.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "agents/providers.h"
#include "base/text.h"
#include "internal.h"
#include "plat/fs.h"

namespace vxm {

namespace {

constexpr int kTitleTasks = 8;

otherSession fileRow(const std::string& provider, std::string id, const std::string& path, int64_t mtime) {
  otherSession r;
  r.ID = std::move(id);
  r.Provider = provider;
  r.Last = mtime;
  r.path = path;
  return r;
}

// Go's url.PathUnescape: "%XX" decoded, a bad escape makes the whole name unreadable.
bool pathUnescape(const std::string& s, std::string& out) {
  out.clear();
  auto hex = [](char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return false;
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return true;
}

std::string titleCacheKey(const otherSession& r) {
  std::string k = r.path;
  k += '\0';
  k += std::to_string(r.Last);
  return k;
}

std::mutex titleMu;
std::unordered_map<std::string, otherSession>& titleCache() {
  static std::unordered_map<std::string, otherSession> cache;
  return cache;
}

std::string lastPathElement(std::string p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool laneOrBg(const otherSession& r) { return r.Bg || (!r.Series.empty() && r.Tab == 0); }

}  // namespace

std::string providerTitle(const std::string& provider) {
  if (provider == "claude") return "Claude Code";
  if (provider == "codex") return "Codex";
  if (provider == "grok") return "Grok";
  if (provider == "agy") return "Antigravity";
  if (provider == "gemini") return "Gemini";
  return "Agent";
}

std::vector<std::string> claudeConfigDirs(const std::string& home) {
  std::string named = plat::getEnv("CLAUDE_CONFIG_DIR");
  return {named.empty() ? homePath(home, ".claude") : named};
}

std::string codexHome(const std::string& home) {
  std::string named = plat::getEnv("CODEX_HOME");
  return named.empty() ? homePath(home, ".codex") : named;
}

std::vector<otherSession> claudeSessions(const std::string& home, bool here) {
  std::vector<otherSession> out;
  for (const std::string& cfg : here ? claudeConfigDirs(home) : std::vector<std::string>{homePath(home, ".claude")}) {
    std::string projects = homePath(cfg, "projects");
    for (const std::string& key : folderNames(projects)) {
      std::string dir = homePath(projects, key);
      if (!isFolder(dir)) continue;
      for (const std::string& name : folderNames(dir)) {
        if (!base::hasSuffix(name, ".jsonl")) continue;
        std::string path = homePath(dir, name);
        int64_t mtime = 0;
        uint64_t size = 0;
        if (!fileFacts(path, mtime, size) || size == 0) continue;
        otherSession r = fileRow("claude", name.substr(0, name.size() - 6), path, mtime);
        r.projKey = key;
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

std::vector<otherSession> codexSessions(const std::string& home, bool here) {
  std::vector<otherSession> out;
  std::string sessions = homePath(here ? codexHome(home) : homePath(home, ".codex"), "sessions");
  for (const std::string& y : folderNames(sessions)) {
    std::string yd = homePath(sessions, y);
    for (const std::string& m : folderNames(yd)) {
      std::string md = homePath(yd, m);
      for (const std::string& d : folderNames(md)) {
        std::string dd = homePath(md, d);
        for (const std::string& name : folderNames(dd)) {
          if (!base::hasSuffix(name, ".jsonl")) continue;
          std::string path = homePath(dd, name);
          int64_t mtime = 0;
          uint64_t size = 0;
          if (!fileFacts(path, mtime, size)) continue;
          std::string stem = name.substr(0, name.size() - 6);
          std::vector<std::string> parts;
          for (size_t start = 0;;) {
            size_t cut = stem.find('-', start);
            parts.push_back(stem.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
            if (cut == std::string::npos) break;
            start = cut + 1;
          }
          std::string id = stem;
          if (parts.size() > 5) {
            id.clear();
            for (size_t i = parts.size() - 5; i < parts.size(); i++) id += (id.empty() ? "" : "-") + parts[i];
          }
          out.push_back(fileRow("codex", id, path, mtime));
        }
      }
    }
  }
  return out;
}

std::vector<otherSession> grokSessions(const std::string& home) {
  std::vector<otherSession> out;
  std::string root = homePath(home, ".grok/sessions");
  for (const std::string& outer : folderNames(root)) {
    std::string od = homePath(root, outer);
    if (!isFolder(od)) continue;
    std::string cwd;
    if (!pathUnescape(outer, cwd)) cwd.clear();
    for (const std::string& inner : folderNames(od)) {
      std::string summary = homePath(homePath(od, inner), "summary.json");
      int64_t mtime = 0;
      uint64_t size = 0;
      if (!fileFacts(summary, mtime, size)) continue;
      otherSession r = fileRow("grok", inner, summary, mtime);
      r.Cwd = cwd;
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<otherSession> agySessions(const std::string& home) {
  std::vector<otherSession> out;
  std::string root = homePath(home, ".gemini/antigravity-cli/conversations");
  for (const std::string& name : folderNames(root)) {
    if (!base::hasSuffix(name, ".pb")) continue;
    std::string path = homePath(root, name);
    int64_t mtime = 0;
    uint64_t size = 0;
    if (!fileFacts(path, mtime, size)) continue;
    out.push_back(fileRow("agy", name.substr(0, name.size() - 3), path, mtime));
  }
  return out;
}

std::vector<otherSession> geminiSessions(const std::string& home) {
  std::vector<otherSession> out;
  std::string root = homePath(home, ".gemini/tmp");
  for (const std::string& proj : folderNames(root)) {
    std::string chats = homePath(homePath(root, proj), "chats");
    for (const std::string& name : folderNames(chats)) {
      if (!base::hasPrefix(name, "session-") || !base::hasSuffix(name, ".json")) continue;
      std::string path = homePath(chats, name);
      int64_t mtime = 0;
      uint64_t size = 0;
      if (!fileFacts(path, mtime, size)) continue;
      out.push_back(fileRow("gemini", name.substr(8, name.size() - 8 - 5), path, mtime));
    }
  }
  return out;
}

std::vector<otherSession> otherWindow(std::vector<otherSession> rows, int n) {
  if (n <= 0) return rows;
  std::vector<otherSession> out;
  int lanes = 0, others = 0;
  for (otherSession& r : rows) {
    int& count = laneOrBg(r) ? lanes : others;
    if (count >= n) continue;
    count++;
    out.push_back(std::move(r));
  }
  return out;
}

void titleSession(otherSession& row) {
  if (row.titled) return;
  std::string key = titleCacheKey(row);
  {
    std::lock_guard lock(titleMu);
    auto it = titleCache().find(key);
    if (it != titleCache().end()) {
      const otherSession& c = it->second;
      row.ID = c.ID;
      row.Title = c.Title;
      row.Cwd = c.Cwd;
      row.Last = c.Last;
      row.Active = c.Active;
      row.waitTool = c.waitTool;
      row.Gist = c.Gist;
      row.Cont = c.Cont;
      row.Model = c.Model;
      row.Effort = c.Effort;
      row.Account = c.Account;
      row.Started = c.Started;
      if (row.Parent.empty()) row.Parent = c.Parent;
      runMetaFill(row, row.laneDir);
      return;
    }
  }
  sessActivity(row);
  if (row.Provider == "codex") codexTitle(row);
  else if (row.Provider == "claude") claudeTitle(row);
  else if (row.Provider == "gemini") geminiTitle(row);
  else if (row.Provider == "grok") grokTitle(row);
  if (row.Title.empty()) {
    std::string el = lastPathElement(row.Cwd);
    row.Title = el.empty() || el == "." || el == "/" ? providerTitle(row.Provider) + " session" : el;
  }
  row.Title = cleanTitle(row.Title);
  if (row.Cont.empty()) row.Cont = sessionCont(row.path, row.Provider, row.ID);
  {
    std::lock_guard lock(titleMu);
    titleCache()[key] = row;
  }
  runMetaFill(row, row.laneDir);
}

std::vector<otherSession> listOtherSessions(int n) {
  std::string home = othersHome();
  std::vector<otherSession> rows;
  {
    std::mutex mu;
    using reader = std::vector<otherSession> (*)(const std::string&);
    const reader readers[] = {[](const std::string& h) { return claudeSessions(h); },
                              [](const std::string& h) { return codexSessions(h); }, grokSessions, agySessions,
                              geminiSessions};
    std::vector<std::jthread> tasks;
    for (reader rd : readers) {
      tasks.emplace_back([&, rd] {
        auto got = rd(home);
        std::lock_guard lock(mu);
        std::move(got.begin(), got.end(), std::back_inserter(rows));
      });
    }
  }
  auto inWsl = wslSessions();
  std::move(inWsl.begin(), inWsl.end(), std::back_inserter(rows));
  std::sort(rows.begin(), rows.end(), [](const otherSession& a, const otherSession& b) {
    return a.Last != b.Last ? a.Last > b.Last : a.ID < b.ID;
  });
  auto lanes = xdLaneIndex();
  for (otherSession& r : rows) {
    auto it = lanes.find(r.ID);
    if (it == lanes.end()) continue;
    if (r.Series.empty()) r.Series = it->second.Name;
    r.laneDir = it->second.Dir;
  }
  agyFacts(home, rows, lanes);
  rows = otherWindow(std::move(rows), n);
  adoptedMerge(rows);
  {
    std::atomic<size_t> next{0};
    std::vector<std::jthread> tasks;
    int count = std::min<int>(kTitleTasks, static_cast<int>(rows.size()));
    for (int t = 0; t < count; t++) {
      tasks.emplace_back([&] {
        for (size_t i = next++; i < rows.size(); i = next++) {
          titleSession(rows[i]);
          activityNow(rows[i]);
        }
      });
    }
  }
  agyTitles(rows);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const otherSession& a, const otherSession& b) { return a.Last > b.Last; });
  return rows;
}

nlohmann::ordered_json sessionJSON(const otherSession& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["provider"] = s.Provider;
  j["title"] = s.Title;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  text("cwd", s.Cwd);
  j["last"] = s.Last;
  text("state", s.State);
  num("tab", s.Tab);
  text("name", s.Name);
  text("was", s.Was);
  flag("pinned", s.Pinned);
  flag("archived", s.Archived);
  text("parent", s.Parent);
  flag("collapsed", s.Collapsed);
  num("active", s.Active);
  text("activity", s.Activity);
  text("where", s.Where);
  text("need", s.Need);
  text("mode", s.Mode);
  text("project", s.Project);
  num("prefs_at", s.PrefsAt);
  num("parent_at", s.ParentAt);
  text("parent_how", s.ParentHow);
  if (!s.Edits.empty()) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.Edits) e[k] = v;
    j["edits"] = e;
  }
  text("gist", s.Gist);
  flag("closable", s.Closable);
  text("dir", s.Dir);
  text("series", s.Series);
  flag("bg", s.Bg);
  flag("blank", s.Blank);
  num("kids", s.Kids);
  text("cont", s.Cont);
  text("model", s.Model);
  text("effort", s.Effort);
  text("account", s.Account);
  num("started", s.Started);
  return j;
}

}  // namespace vxm
