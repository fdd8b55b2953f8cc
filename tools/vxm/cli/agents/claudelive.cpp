// The running Claude Code processes: each writes a small file named by its process id into
// the "sessions" folder of its config folder; a file whose process is gone is stale.
#include "agents/claudelive.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agents/record.h"
#include "agents/transcript.h"
#include "base/files.h"
#include "base/json.h"
#include "core/procs.h"
#include "plat/fs.h"

namespace vxm {

namespace {

namespace fs = std::filesystem;

constexpr size_t kProcFileMax = 65536;

bool goodSid(const std::string& s) {
  if (s.empty() || s.size() > 80) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

std::optional<int64_t> wholeNumber(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return n >= 1 ? std::optional<int64_t>(n) : std::nullopt;
}

std::string text(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t number(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string resolved(const std::string& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  return ec ? p : r.string();
}

}  // namespace

std::vector<claudeProc> claudeProcsIn(const std::string& folder, const std::function<bool(int64_t)>& live) {
  std::vector<claudeProc> out;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(fs::path(folder) / "sessions", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    auto n = wholeNumber(name.substr(0, name.size() - 5));
    if (!n || !live(*n)) continue;
    auto data = base::readFile((fs::path(folder) / "sessions" / name).string(), kProcFileMax + 1);
    if (!data || data->size() > kProcFileMax) continue;
    auto j = base::jsonParse(*data);
    if (!j || !j->is_object()) continue;
    claudeProc p;
    p.Pid = number(*j, "pid");
    p.Sid = text(*j, "sessionId");
    p.Status = text(*j, "status");
    p.Kind = text(*j, "kind");
    p.Cwd = text(*j, "cwd");
    p.Name = text(*j, "name");
    p.Peer = number(*j, "peerProtocol");
    p.Socket = text(*j, "messagingSocketPath");
    if (!goodSid(p.Sid)) continue;
    if (p.Pid == 0) p.Pid = *n;
    p.Cfg = p.CfgIn = folder;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<claudeProc> claudeLiveAll() {
  std::vector<std::string> folders;
  std::string first = plat::getEnv("CLAUDE_CONFIG_DIR");
  if (first.empty() && !plat::homeDir().empty()) first = (fs::path(plat::homeDir()) / ".claude").string();
  std::vector<std::string> candidates = {first};
  for (const auto& r : xdClaudeRoots("")) candidates.push_back(r);
  candidates.push_back(xdLoadConfig().ClaudeConfigDir);
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    std::string r = resolved(c);
    if (std::find(folders.begin(), folders.end(), r) == folders.end()) folders.push_back(r);
  }
  std::vector<claudeProc> out;
  for (const auto& f : folders)
    for (auto& p : claudeProcsIn(f, [](int64_t pid) { return processAlive(pid); })) out.push_back(std::move(p));
  return out;
}

std::optional<claudeProc> claudeLiveFor(const std::string& sid, const std::function<bool(const claudeProc&)>& skip) {
  if (sid.empty()) return std::nullopt;
  for (auto& p : claudeLiveAll())
    if (p.Sid == sid && !(skip && skip(p))) return p;
  return std::nullopt;
}

}  // namespace vxm
