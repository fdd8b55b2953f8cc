#include "agents/claudeaccts.h"

#include "agentfiles.h"
#include "jsonview.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agents/claudeslots.h"
#include "agents/providers.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

// A Claude state file holds projects and history; a sane one stays well below this.
constexpr size_t kStateFileLimit = 64u << 20;

// The e-mail of each state file as last read, with the facts of the file it was read from: a
// tab start asks for several sign-ins' e-mails several times, and a state file may hold
// megabytes that Claude Code rewrites only now and then.
struct emailCache {
  using facts = std::tuple<uint64_t, uint64_t, uint64_t, int64_t>;  // device, inode, size, time
  std::mutex mu;
  std::map<std::string, std::pair<facts, std::string>> seen;
};
emailCache& emailCacheOf() {
  static emailCache c;
  return c;
}

}  // namespace

std::string emailIn(const std::string& path) {
  plat::FileInfo fi;
  if (plat::statPath(path, true, fi) || fi.type != plat::FileType::regular || fi.size > kStateFileLimit) return "";
  emailCache::facts now{fi.dev, fi.ino, fi.size, fi.mtimeNs};
  auto& cache = emailCacheOf();
  {
    std::lock_guard lk(cache.mu);
    if (auto it = cache.seen.find(path); it != cache.seen.end() && it->second.first == now) return it->second.second;
  }
  std::string text, mail;
  if (!readSmallFile(path, kStateFileLimit, text)) return "";
  jsonDoc doc;
  if (doc.parse(text))
    if (jsonView m = doc.root()["oauthAccount"]["emailAddress"]; m.isString()) mail = m.str();
  // The facts of the bytes read: a file replaced while it was read is read again next time.
  plat::FileInfo after;
  if (!plat::statPath(path, true, after) && emailCache::facts{after.dev, after.ino, after.size, after.mtimeNs} == now) {
    std::lock_guard lk(cache.mu);
    cache.seen[path] = {now, mail};
  }
  return mail;
}

bool validAcctName(const std::string& n) {
  if (n.empty() || n.size() > 80 || n == "." || n == "..") return false;
  return std::all_of(n.begin(), n.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '@';
  });
}

std::string aiStateDir() {
  std::string named = plat::getEnv("AI_STATE_DIR");
  if (!named.empty()) return named;
  std::string home = othersHome();
  std::string scratch = homePath(home, ".cache/vexmoor-si0/root-scratch");
  if (isFolder(scratch)) return scratch;
  return homePath(home, ".config/ai");
}

std::string claudeAcctRoot() {
  std::string named = plat::getEnv("FLEET_CLAUDE_DIRS");
  return named.empty() ? homePath(othersHome(), ".claude-accounts") : named;
}

std::string claudeAcctDir(const std::string& name) { return name == "default" ? "" : homePath(claudeAcctRoot(), name); }

std::vector<claudeAcct> claudeAccounts() {
  std::vector<std::string> listed;
  std::set<std::string> hidden;
  std::string accounts;
  if (readSmallFile(aiStateDir() + "/ACCOUNTS", 1u << 20, accounts)) {
    const std::string* text = &accounts;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      auto f = base::fields(std::string_view(*text).substr(start, end - start));
      start = end + 1;
      if (f.empty() || f[0][0] == '#') continue;
      if (f[0][0] == '-') {
        hidden.insert(f[0].substr(1));
      } else if (f[0] == "shared" && f.size() >= 2) {
        hidden.insert(f[1]);
      } else if (f.size() == 1 && validAcctName(f[0])) {
        listed.push_back(f[0]);
      }
    }
  }
  std::vector<claudeAcct> out;
  std::set<std::string> taken;
  for (const auto& n : listed) {
    if (taken.count(n) || hidden.count(n)) continue;
    taken.insert(n);
    out.push_back({n, claudeAcctDir(n)});
  }
  std::string root = claudeAcctRoot();
  {
    for (const std::string& n : folderNames(root)) {
      if (taken.count(n) || hidden.count(n) || n[0] == '-' || !validAcctName(n)) continue;
      std::string dir = homePath(root, n);
      if (!isFolder(dir) || claudeEmail(dir).empty()) continue;
      taken.insert(n);
      out.push_back({n, dir});
    }
  }
  return out;
}

std::string claudeStateFile(const std::string& dir) {
  return dir.empty() ? homePath(othersHome(), ".claude.json") : homePath(dir, ".claude.json");
}

std::string claudeEmail(const std::string& dir) { return emailIn(claudeStateFile(dir)); }

std::string claudeAcctLabel(const std::string& dir) {
  std::string mail = claudeEmail(dir);
  if (!mail.empty()) return mail;
  auto clean = std::filesystem::path(dir).lexically_normal();
  std::string name = clean.filename().string();
  if (name.empty()) name = clean.parent_path().filename().string();
  return name.empty() ? "the default Claude sign-in" : name;
}

}  // namespace vxm
