// Running Claude Code processes by their session files, and ending one through a pidfd.
#include "agents/claudelive.h"

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "agents/transcript.h"
#include "base/json.h"
#include "base/text.h"
#include "claudeaccts.h"
#include "plat/proc.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"

namespace vxm {

namespace {

std::string textOf(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> liveRoots() {
  std::vector<std::string> roots = xdClaudeRoots("");
  for (const auto& a : claudeAccounts())
    if (!a.Dir.empty() && std::find(roots.begin(), roots.end(), a.Dir) == roots.end()) roots.push_back(a.Dir);
  return roots;
}

}  // namespace

std::optional<claudeProc> claudeLiveFor(const std::string& sid, const std::function<bool(const claudeProc&)>& skip) {
  if (sid.empty()) return std::nullopt;
  for (const auto& root : liveRoots()) {
    std::string dir = homePath(root, "sessions");
    for (const auto& name : folderNames(dir)) {
      if (!base::hasSuffix(name, ".json")) continue;
      std::string body;
      if (!readSmallFile(homePath(dir, name), 1 << 20, body)) continue;
      auto j = base::jsonParse(body);
      if (!j || !j->is_object() || textOf(*j, "sessionId") != sid) continue;
      auto pid = j->find("pid");
      if (pid == j->end() || !pid->is_number_integer()) continue;
      claudeProc p;
      p.pid = pid->get<int>();
      if (p.pid <= 1 || !plat::pidRunning(p.pid)) continue;
      p.sessionId = sid;
      p.status = textOf(*j, "status");
      p.kind = textOf(*j, "kind");
      p.cwd = textOf(*j, "cwd");
      p.name = textOf(*j, "name");
      p.cfg = root;
      p.file = homePath(dir, name);
      if (skip && skip(p)) continue;
      return p;
    }
  }
  return std::nullopt;
}

bool pidDescends(int pid, int ancestor) {
  for (int step = 0; step < 32 && pid > 1; step++) {
    if (pid == ancestor) return true;
    plat::ProcIds ids;
    if (!plat::procIds(pid, ids)) return false;
    pid = ids.ppid;
  }
  return false;
}

bool claudeStop(const claudeProc& p, std::chrono::milliseconds wait) {
  plat::Fd fd = plat::pidfdOpen(p.pid);
  if (!fd.valid()) return !claudeLiveFor(p.sessionId).has_value();
  // The pidfd pins the process; only when its session file still names that pid is it the
  // holder we were told of, and not a process that got the number since.
  auto now = claudeLiveFor(p.sessionId, [&](const claudeProc& q) { return q.pid != p.pid; });
  if (!now) return true;
  if (plat::pidfdSignal(fd.get(), plat::sigTerm)) return !claudeLiveFor(p.sessionId).has_value();
  if (!plat::pidfdWait(fd.get(), static_cast<int>(wait.count()))) return false;
  return !claudeLiveFor(p.sessionId, [&](const claudeProc& q) { return q.pid == p.pid; }).has_value();
}

}  // namespace vxm
