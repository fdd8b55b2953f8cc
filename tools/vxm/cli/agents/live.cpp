// Which Claude Code sessions run right now. Each running Claude Code keeps a small file named
// by its process id in the "sessions" folder of its config folder; a file is believed only
// while its process lives (inside WSL: while that id is a Claude Code process that started
// when the file says, so a reused id is not taken for it).
#include "agents/live.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "agents/record.h"
#include "agents/transcript.h"
#include "agents/sessions.h"
#include "agents/claudeaccts.h"
#include "base/text.h"
#include "core/procs.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"
#include "plat/wsl.h"

namespace vxm {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

bool wholeNumber(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

bool goodSid(const std::string& s) {
  if (s.empty() || s.size() > 80) return false;
  for (char ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
  return true;
}

std::string resolved(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p : r.string();
}

// Inside a distribution: skips file $f of process $p unless that process is a Claude Code that
// started when the file says (field 22 of its stat, the 20th after the name), so a number the
// distribution gave to another process since is never taken for it.
constexpr const char* kStillClaude = R"(  tr '\0' ' ' < /proc/$p/cmdline 2>/dev/null | grep -q claude || continue
  s=$(sed -n 's/.*"procStart"[[:space:]]*:[[:space:]]*"\{0,1\}\([0-9][0-9]*\).*/\1/p' "$f" | head -n 1)
  if [ -n "$s" ]; then
    t=$(sed 's/^.*) //' /proc/$p/stat 2>/dev/null | cut -d' ' -f20)
    [ "$s" = "$t" ] || continue
  fi
)";

// Run in the distribution's home folder: the ids of the live Claude Code processes.
const std::string& probeScript() {
  static const std::string s = std::string(R"(for f in .claude/sessions/*.json .claude-accounts/*/sessions/*.json; do
  [ -f "$f" ] || continue
  p=${f##*/}; p=${p%.json}
  case $p in ''|*[!0-9]*) continue;; esac
)") + kStillClaude + "  echo \"$p\"\ndone\nexit 0\n";
  return s;
}

// Run in the distribution's home folder: ends process $1 only while a session file of that
// number names session $2 and it is still the Claude Code that file describes.
const std::string& stopScript() {
  static const std::string s = std::string(R"sh(p=$1
case $p in ''|*[!0-9]*) exit 1;; esac
for f in .claude/sessions/$p.json .claude-accounts/*/sessions/$p.json; do
  [ -f "$f" ] || continue
  id=$(sed -n 's/.*"sessionId"[[:space:]]*:[[:space:]]*"\([A-Za-z0-9_-]*\)".*/\1/p' "$f" | head -n 1)
  [ "$id" = "$2" ] || continue
)sh") + kStillClaude + "  kill -TERM \"$p\"\n  exit 0\ndone\nexit 0\n";
  return s;
}

struct wslProbe {
  std::chrono::steady_clock::time_point at;
  std::set<int64_t> live;
};
std::mutex probeMu;
std::map<std::string, wslProbe> probes;

}  // namespace

std::vector<claudeProc> claudeProcsIn(const std::string& folder, const std::function<bool(int64_t)>& live) {
  std::vector<claudeProc> out;
  std::string dir = folder + "/sessions";
  for (const auto& name : folderNames(dir)) {
    if (!base::hasSuffix(name, ".json")) continue;
    std::string_view num = std::string_view(name).substr(0, name.size() - 5);
    if (!wholeNumber(num)) continue;
    int64_t id = std::stoll(std::string(num));
    if (id < 1 || !live(id)) continue;
    std::string body;
    if (!readSmallFile(dir + "/" + name, 65536, body)) continue;
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) continue;
    auto str = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto num64 = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
    };
    claudeProc p{.Pid = num64("pid"),
                 .Sid = str("sessionId"),
                 .Status = str("status"),
                 .Kind = str("kind"),
                 .Cwd = str("cwd"),
                 .Name = str("name"),
                 .Peer = num64("peerProtocol"),
                 .Socket = str("messagingSocketPath"),
                 .Cfg = folder,
                 .CfgIn = folder};
    if (!goodSid(p.Sid)) continue;
    if (p.Pid == 0) p.Pid = id;
    out.push_back(std::move(p));
  }
  return out;
}

std::set<int64_t> wslAlive(const std::string& distro) {
  std::lock_guard lk(probeMu);
  auto now = std::chrono::steady_clock::now();
  if (auto it = probes.find(distro); it != probes.end() && now - it->second.at < std::chrono::seconds(5))
    return it->second.live;
  std::set<int64_t> live;
  bool answered = false;
  if (std::string exe = plat::wslLauncher(); !exe.empty()) {
    shortRun r = runShort(exe, {"-d", distro, "--cd", "~", "--exec", "sh", "-c", probeScript()}, kWslRunLimit);
    answered = r.code == 0;
    if (answered)
      for (const auto& w : base::fields(wslDecode(r.output)))
        if (wholeNumber(w)) live.insert(std::stoll(w));
  }
  // Only an answer is remembered: a launcher that failed or ran out of time has said nothing of
  // which programs run there, and the next look asks again rather than report none for a while.
  if (answered) probes[distro] = {now, live};
  else probes.erase(distro);
  return live;
}

std::vector<claudeProc> claudeLiveAll() {
  std::vector<std::string> folders;
  auto add = [&](const std::string& f) {
    if (f.empty()) return;
    std::string r = resolved(f);
    if (std::find(folders.begin(), folders.end(), r) == folders.end()) folders.push_back(r);
  };
  for (const auto& f : claudeConfigDirs(plat::homeDir())) add(f);
  for (const auto& f : xdClaudeRoots("")) add(f);
  add(xdLoadConfig().ClaudeConfigDir);
  for (const auto& a : claudeAccounts()) add(a.Dir);
  std::vector<claudeProc> out;
  for (const auto& f : folders)
    for (auto& p : claudeProcsIn(f, [](int64_t pid) { return processAlive(pid); })) out.push_back(std::move(p));
  for (const wslHome& h : wslHomesSource()) {
    std::optional<std::set<int64_t>> live;
    for (const auto& d : wslClaudeFolders(h)) {
      std::string local = wslLocal(d.Unc);
      if (local.empty() || !isFolder(local + "/sessions")) continue;
      if (!live) live = wslAlive(h.Distro);
      for (auto& p : claudeProcsIn(local, [&](int64_t pid) { return live->count(pid) > 0; })) {
        p.Distro = h.Distro;
        p.Cfg = d.Unc;
        p.CfgIn = d.Linux;
        out.push_back(std::move(p));
      }
    }
  }
  return out;
}

std::optional<claudeProc> claudeLiveFor(const std::string& sid, const std::function<bool(const claudeProc&)>& skip) {
  for (auto& p : claudeLiveAll())
    if (p.Sid == sid && !(skip && skip(p))) return p;
  return std::nullopt;
}

bool pidDescends(int64_t pid, int64_t ancestor) {
  for (int step = 0; step < 32 && pid > 1; step++) {
    if (pid == ancestor) return true;
    plat::ProcIds ids;
    if (!plat::procIds(static_cast<int>(pid), ids)) return false;
    pid = ids.ppid;
  }
  return false;
}

namespace {

// A process inside a distribution: its number means nothing on this computer, so it is only
// ever reached through the distribution's launcher.
bool claudeStopInWsl(const claudeProc& p, std::chrono::milliseconds wait) {
  std::string exe = plat::wslLauncher();
  if (exe.empty()) return false;
  (void)runShort(exe,
                 {"-d", p.Distro, "--cd", "~", "--exec", "sh", "-c", stopScript(), "sh", std::to_string(p.Pid), p.Sid},
                 kWslRunLimit);
  constexpr auto step = std::chrono::milliseconds(300);
  const auto tries = std::max<int64_t>(1, wait / step);
  for (int64_t i = 0; i < tries; i++) {
    std::this_thread::sleep_for(step);
    {
      std::lock_guard lk(probeMu);
      probes.erase(p.Distro);
    }
    if (!claudeLiveFor(p.Sid)) return true;
  }
  return false;
}

}  // namespace

bool claudeStop(const claudeProc& p, std::chrono::milliseconds wait) {
  if (!p.Distro.empty()) return claudeStopInWsl(p, wait);
  plat::Fd fd = plat::pidfdOpen(static_cast<int>(p.Pid));
  if (!fd.valid()) return !claudeLiveFor(p.Sid).has_value();
  // The pidfd pins the process; only when its session file still names that pid is it the
  // holder we were told of, and not a process that got the number since.
  auto now = claudeLiveFor(p.Sid, [&](const claudeProc& q) { return q.Pid != p.Pid; });
  if (!now) return true;
  if (plat::pidfdSignal(fd.get(), plat::sigTerm)) return !claudeLiveFor(p.Sid).has_value();
  if (!plat::pidfdWait(fd.get(), static_cast<int>(wait.count()))) return false;
  return !claudeLiveFor(p.Sid, [&](const claudeProc& q) { return q.Pid == p.Pid; }).has_value();
}

}  // namespace vxm
