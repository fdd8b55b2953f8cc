// The project finder: which folders Claude Code worked in, from the transcripts in the
// "projects" folder of each Claude config folder here and in the running distributions.
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "agents/adopt.h"
#include "agents/live.h"
#include "agents/projects.h"
#include "base/json.h"
#include "base/text.h"
#include "internal.h"
#include "plat/fs.h"

namespace vxm {

namespace {

constexpr size_t kCwdWindow = 64 << 10;
constexpr size_t kCwdTries = 4;

std::string lastElement(std::string p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

std::string accountOf(const std::string& folder) {
  std::string last = lastElement(folder);
  return last == ".claude" ? "default" : last;
}

std::string trimSeps(std::string p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

std::string backslashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

}  // namespace

std::vector<cpSrc> cpSources() {
  std::vector<cpSrc> out;
  for (const std::string& dir : xdClaudeConfigDirs()) out.push_back({dir, dir, "", accountOf(dir), {}});
  for (const wslHome& h : wslHomesSource())
    for (const wslClaudeFolder& f : wslClaudeFolders(h)) {
      std::string local = wslLocal(f.Unc);
      if (local.empty() || !isFolder(local + "/projects")) continue;
      out.push_back({f.Unc, f.Linux, h.Distro, accountOf(f.Linux), h});
    }
  return out;
}

std::function<std::vector<cpSrc>()> cpSourcesFn = [] { return cpSources(); };

std::string cpKey(const std::string& path) {
  if (path.empty()) return "";
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  bool abs = p.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

std::string cpBase(const std::string& path) { return lastElement(path); }

std::string cpHostPath(const std::string& cwd, const cpSrc& src) {
  if (src.Distro.empty() || cwd.empty()) return cwd;
  // The distribution's root: its home's network path without the home folder at its end.
  std::string root = src.home.Unc, home = backslashed(src.home.Home);
  if (!home.empty() && base::hasSuffix(root, home)) root.resize(root.size() - home.size());
  std::string unc = root + backslashed(cwd);
  std::string local = wslLocal(unc);
  return local.empty() ? unc : local;
}

std::string cpCwdOf(const std::vector<std::string>& head, const std::vector<std::string>& tail) {
  for (const auto* lines : {&head, &tail})
    for (const std::string& line : *lines) {
      if (line.find("\"cwd\"") == std::string::npos) continue;
      auto j = base::jsonParse(line);
      if (!j || !j->is_object()) continue;
      auto it = j->find("cwd");
      if (it != j->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
  return "";
}

std::string cpCwd(const std::string& transcript) {
  auto [head, tail] = headTail(transcript, kCwdWindow);
  return cpCwdOf(head, tail);
}

bool cpHome(const cpProject& p) {
  static const re2::RE2 homeLike(R"re(^/(home/[^/]+|root|Users/[^/]+)$|^[A-Za-z]:\\Users\\[^\\]+$)re");
  const std::string home = trimSeps(plat::homeDir());
  const std::string cwd = trimSeps(p.cwd);
  // A home folder under a temporary folder (a sandbox's) leaves its own projects real.
  auto underHome = [&](const std::string& d) { return !home.empty() && base::hasPrefix(d, home + "/"); };
  std::string tmp = trimSeps(plat::tempDir());
  if (!tmp.empty() && (p.Path == tmp || base::hasPrefix(p.Path, tmp + "/")) && !underHome(p.Path)) return true;
  if (cwd.empty() || cwd == "/" || cwd == home || (xdTempDir(cwd) && !underHome(cwd))) return true;
  auto homes = wslHomesSource();
  if (!homes.empty()) {
    if (cwd == "/tmp" || base::hasPrefix(cwd, "/tmp/")) return true;
    for (const wslHome& h : homes)
      if (cwd == trimSeps(h.Home)) return true;
  }
  return re2::RE2::FullMatch(cwd, homeLike);
}

std::vector<cpProject> cpScan() {
  std::vector<claudeProc> live = claudeLiveAll();
  std::set<std::string> adopted;
  for (const adoptedProject& a : loadAdopted()) adopted.insert(cpKey(a.Path));

  std::vector<cpProject> projects;
  std::map<std::string, size_t> byKey;
  for (const cpSrc& src : cpSourcesFn()) {
    std::string dir = src.Distro.empty() ? src.Dir : wslLocal(src.Dir);
    std::string projectsDir = dir + "/projects";
    for (const std::string& folder : folderNames(projectsDir)) {
      std::string fdir = projectsDir + "/" + folder;
      if (!isFolder(fdir)) continue;
      std::vector<cpSession> sessions;
      for (const std::string& name : folderNames(fdir)) {
        if (!base::hasSuffix(name, ".jsonl")) continue;
        int64_t mtime = 0;
        uint64_t size = 0;
        std::string path = fdir + "/" + name;
        if (!fileFacts(path, mtime, size) || size == 0) continue;
        cpSession s;
        s.ID = name.substr(0, name.size() - 6);
        s.Account = src.Account;
        s.Last = mtime;
        s.Bytes = static_cast<int64_t>(size);
        s.ConfigDir = src.In;
        s.path = path;
        s.src = src;
        sessions.push_back(std::move(s));
      }
      if (sessions.empty()) continue;
      std::stable_sort(sessions.begin(), sessions.end(),
                       [](const cpSession& a, const cpSession& b) { return a.Last > b.Last; });
      std::string cwd;
      for (size_t i = 0; i < sessions.size() && i < kCwdTries && cwd.empty(); i++) cwd = cpCwd(sessions[i].path);
      if (cwd.empty()) continue;

      std::string host = cpHostPath(cwd, src), key = cpKey(host);
      auto [it, fresh] = byKey.emplace(key, projects.size());
      if (fresh) {
        cpProject p;
        p.Name = cpBase(cwd);
        p.Path = host;
        p.Distro = src.Distro;
        p.cwd = cwd;
        p.Adopted = adopted.count(key) > 0;
        if (cwd != host) p.PathIn = cwd;
        projects.push_back(std::move(p));
      }
      cpProject& p = projects[it->second];
      for (cpSession& s : sessions) {
        if (!src.Distro.empty()) s.Where = "WSL " + src.Distro;
        for (const claudeProc& proc : live) {
          if (proc.Sid != s.ID || proc.Distro != src.Distro) continue;
          s.Running =
              proc.Status == "busy" || proc.Status == "idle" || proc.Status == "waiting" ? proc.Status : "running";
          s.Pid = proc.Pid;
          p.Running++;
          break;
        }
        p.Last = std::max(p.Last, s.Last);
        p.Sessions.push_back(std::move(s));
      }
    }
  }
  for (cpProject& p : projects)
    std::stable_sort(p.Sessions.begin(), p.Sessions.end(),
                     [](const cpSession& a, const cpSession& b) { return a.Last > b.Last; });
  std::stable_sort(projects.begin(), projects.end(),
                   [](const cpProject& a, const cpProject& b) { return a.Last > b.Last; });
  return projects;
}

nlohmann::ordered_json cpSessionJSON(const cpSession& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["account"] = s.Account;
  if (!s.Where.empty()) j["where"] = s.Where;
  j["last"] = s.Last;
  j["bytes"] = s.Bytes;
  if (!s.Running.empty()) j["running"] = s.Running;
  if (s.Pid != 0) j["pid"] = s.Pid;
  j["title"] = s.Title;
  if (!s.FirstAsk.empty()) j["first_ask"] = s.FirstAsk;
  if (!s.LastAsk.empty()) j["last_ask"] = s.LastAsk;
  if (!s.LastSaid.empty()) j["last_said"] = s.LastSaid;
  j["config_dir"] = s.ConfigDir;
  return j;
}

nlohmann::ordered_json cpProjectJSON(const cpProject& p) {
  nlohmann::ordered_json j;
  j["name"] = p.Name;
  j["path"] = p.Path;
  if (!p.PathIn.empty()) j["path_in"] = p.PathIn;
  if (!p.Distro.empty()) j["distro"] = p.Distro;
  j["exists"] = p.Exists;
  j["claude_dir"] = p.ClaudeDir;
  j["claude_md"] = p.ClaudeMD;
  j["agents_md"] = p.AgentsMD;
  if (!p.Branch.empty()) j["branch"] = p.Branch;
  if (!p.Origin.empty()) j["origin"] = p.Origin;
  j["last"] = p.Last;
  j["running"] = p.Running;
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  for (const cpSession& s : p.Sessions) sessions.push_back(cpSessionJSON(s));
  j["sessions"] = std::move(sessions);
  if (!p.Workers.empty()) {
    nlohmann::ordered_json workers = nlohmann::ordered_json::array();
    for (const cpWorker& w : p.Workers) {
      nlohmann::ordered_json o;
      o["pid"] = w.Pid;
      o["kind"] = w.Kind;
      if (!w.Where.empty()) o["where"] = w.Where;
      o["since"] = w.Since;
      o["command"] = w.Command;
      if (!w.From.empty()) o["from_session"] = w.From;
      if (!w.Claude.empty()) {
        nlohmann::ordered_json cl = nlohmann::ordered_json::array();
        for (const cpClaude& c : w.Claude) cl.push_back({{"pid", c.Pid}, {"since", c.Since}, {"prompt", c.Prompt}});
        o["claude"] = std::move(cl);
      }
      workers.push_back(std::move(o));
    }
    j["workers"] = std::move(workers);
  }
  j["adopted"] = p.Adopted;
  return j;
}

}  // namespace vxm
