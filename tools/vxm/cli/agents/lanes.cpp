// The run facts a lane launcher logged (program, sign-in, model, effort), and the short
// sign-in labels of Claude config folders and Codex homes.
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "agentfiles.h"
#include "agents/providers.h"
#include "base/text.h"
#include "internal.h"

namespace vxm {

namespace {

constexpr size_t kLaunchLineMax = 1048576;
constexpr size_t kLaunchLogMax = 64u << 20;

struct laneRunMeta {
  laneFacts facts;
  int64_t at = 0;
};

std::string lastElement(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t cut = p.find_last_of('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

std::string parentOf(const std::string& p) {
  size_t cut = p.find_last_of('/');
  return cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
}

std::string dropDot(const std::string& name) { return base::hasPrefix(name, ".") ? name.substr(1) : name; }

bool autoModel(const std::string& m) { return m == "auto" || base::hasPrefix(m, "auto-"); }

laneFacts factsOf(const std::string& spec, const std::string& resolved) {
  laneFacts f;
  if (spec.empty()) return f;
  size_t colon = spec.find(':');
  std::string prog = spec.substr(0, colon);
  bool hasRest = colon != std::string::npos;
  std::string rest = hasRest ? spec.substr(colon + 1) : "";
  bool codex = prog == "codex" || base::hasPrefix(prog, "codex-");
  std::string codexName = base::hasPrefix(prog, "codex-") ? prog.substr(6) : "";
  if ((prog == "grok" || prog == "agy" || codex) && hasRest) {
    std::tie(f.model, f.effort) = splitEffort(rest);
    f.effort = base::lower(f.effort);
    if (codex) f.account = runLabel(codexName);
  } else if (prog == "grok") {
    f.model = "grok";
  } else if (prog == "agy") {
    f.model = "gemini";
  } else if (codex) {
    f.account = runLabel(codexName);
  } else if (prog == "api" && hasRest) {
    auto words = base::fields(rest);
    if (words.size() >= 2) f.model = words[1];
    f.account = runLabel("api " + (words.empty() ? std::string() : words[0]));
  } else {
    f.model = resolved;
    f.account = runLabel(spec);
  }
  if (autoModel(f.model)) f.model.clear();
  return f;
}

}  // namespace

std::pair<std::string, std::string> splitEffort(const std::string& text) {
  std::string t(base::trimSpace(text));
  static const RE2 effort(R"((?i)^(.+?)-(xhigh|high|medium|low|minimal|max)$)");
  std::string model, level;
  if (RE2::FullMatch(t, effort, &model, &level)) return {model, base::lower(level)};
  return {t, ""};
}

std::string runLabel(const std::string& text) {
  std::string t(base::trimSpace(text));
  if (t.find('@') != std::string::npos || t.size() > 40) return "";
  return t;
}

laneFacts laneMeta(const std::string& dir) {
  if (dir.empty()) return {};
  std::string log = homePath(dir, "launch.log");
  int64_t mtime = 0;
  uint64_t size = 0;
  if (!fileFacts(log, mtime, size)) return {};
  static std::mutex mu;
  static std::unordered_map<std::string, laneRunMeta> cache;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(dir);
    if (it != cache.end() && it->second.at == mtime) return it->second.facts;
  }
  std::string text;
  if (!readPrefix(log, kLaunchLogMax, text)) return {};
  std::string spec, logModel;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > kLaunchLineMax) break;  // a line this long ends the reading
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (size_t on = line.find(" start on "); on != std::string::npos) {
      std::string s(base::trimSpace(std::string_view(line).substr(on + 10)));
      if (size_t paren = s.find(" ("); paren != std::string::npos && paren > 0) s = s.substr(0, paren);
      spec = s;
    } else if (line.find(" model ") != std::string::npos && line.find(" -> ") != std::string::npos) {
      logModel = std::string(base::trimSpace(std::string_view(line).substr(line.rfind(" -> ") + 4)));
    }
  }
  std::string resolved;
  if (std::string r; readSmallFile(homePath(dir, "model.resolved"), 65536, r)) resolved = base::trimSpace(r);
  if (resolved.empty()) resolved = logModel;
  laneFacts f = factsOf(spec, resolved);
  std::lock_guard lock(mu);
  cache[dir] = {f, mtime};
  return f;
}

void runMetaFill(otherSession& row, const std::string& dir) {
  if (dir.empty()) return;
  laneFacts f = laneMeta(dir);
  if (row.Model.empty()) {
    row.Model = f.model;
    if (row.Effort.empty()) row.Effort = f.effort;
  }
  if (row.Account.empty()) row.Account = f.account;
}

std::string claudeAccountOf(const std::string& path) {
  if (path.empty()) return "";
  std::string name = lastElement(parentOf(parentOf(parentOf(path))));
  if (name == ".claude") return "default";
  return runLabel(name == "." ? "" : dropDot(name));
}

std::string codexAccount() {
  std::string name = lastElement(codexHome(othersHome()));
  if (name == ".codex") return "default";
  return runLabel(name == "." ? "" : dropDot(name));
}

}  // namespace vxm
