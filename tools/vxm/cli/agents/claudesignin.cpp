// The rest of the person's Claude sign-ins: the environment that runs Claude Code on one, the
// cached reading of whether one is signed in, and the two file routines the moves use.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "agents/claudeaccts.h"
#include "agents/claudecopy.h"
#include "agents/providers.h"
#include "base/files.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/text.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

// The status command's answer, per home folder and config folder; never expired, only replaced.
// A folder whose status is being asked is in `asking`: a caller content with a recent reading
// waits for that run instead of starting a second Claude Code beside it.
struct authCache {
  std::mutex mu;
  std::condition_variable done;
  std::map<std::string, claudeAuthSeen> seen;
  std::map<std::string, int> asking;
};
authCache& authCacheOf() {
  static authCache c;
  return c;
}
std::string authKey(const std::string& dir) { return othersHome() + std::string(1, '\0') + dir; }

std::function<std::chrono::system_clock::time_point()>& authClock() {
  static std::function<std::chrono::system_clock::time_point()> f = [] { return std::chrono::system_clock::now(); };
  return f;
}

constexpr int64_t kMillisAbove = 100000000000;

}  // namespace

bool dirExists(const std::string& path) {
  plat::FileInfo fi;
  return !path.empty() && !plat::statPath(path, true, fi) && fi.type == plat::FileType::directory;
}

std::vector<std::string> claudeEnvFor(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : procEnv()) {
    std::string name = base::lower(std::string_view(e).substr(0, e.find('=')));
    if (name == "claude_config_dir") continue;
    out.push_back(std::move(e));
  }
  if (!dir.empty()) out.push_back("CLAUDE_CONFIG_DIR=" + dir);
  return out;
}

int64_t signEndsIn(const nlohmann::json& raw) {
  int64_t n = 0;
  if (raw.is_string()) {
    std::string s = raw.get<std::string>();
    if (auto ns = parseRFC3339Ns(s)) return *ns / 1000000000;
    if (s.empty() || s.size() > 18 || !base::allDigits(s)) return 0;
    n = std::stoll(s);
  } else if (raw.is_number_integer()) {
    n = raw.get<int64_t>();
  } else if (raw.is_number_float()) {
    double d = raw.get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    n = static_cast<int64_t>(d);
  } else {
    return 0;
  }
  return n > kMillisAbove ? n / 1000 : n;
}

namespace {

// Whatever happens to a run, its folder stops being asked, or its waiters would wait forever.
struct authUnmark {
  authCache& c;
  std::string k;
  ~authUnmark() {
    {
      std::lock_guard lk(c.mu);
      if (--c.asking[k] == 0) c.asking.erase(k);
    }
    c.done.notify_all();
  }
};

// One fresh reading of a folder already marked as asked, stored as the latest.
claudeAuthSeen authRun(const std::string& exe, const std::string& dir, const std::string& key) {
  auto& cache = authCacheOf();
  authUnmark unmarkAtEnd{cache, key};
  claudeAuthSeen r;
  if (!exe.empty()) {
    shortRun run = runShortWith(exe, {"auth", "status"}, std::chrono::seconds(20), claudeEnvFor(dir));
    bool read = false;
    if (size_t brace = run.output.find('{'); brace != std::string::npos) {
      auto j = base::jsonParse(std::string_view(run.output).substr(brace));
      if (j && j->is_object())
        if (auto in = j->find("loggedIn"); in != j->end() && in->is_boolean()) {
          r.ok = in->get<bool>();
          r.known = true;
          if (auto ends = j->find("loginExpiresAt"); ends != j->end()) r.ends = signEndsIn(*ends);
          read = true;
        }
    }
    if (!read) r.ok = run.code == 0 && !claudeEmail(dir).empty();
  }
  r.at = authClock()();
  std::lock_guard lk(cache.mu);
  cache.seen[key] = r;
  return r;
}

}  // namespace

claudeAuthSeen claudeAuthRead(const std::string& exe, const std::string& dir, std::chrono::milliseconds maxAge) {
  auto& cache = authCacheOf();
  std::string key = authKey(dir);
  {
    std::unique_lock lk(cache.mu);
    // A forced read (no age at all) may follow a sign-in the running one started before, so it
    // never joins it.
    if (maxAge > std::chrono::milliseconds(0)) cache.done.wait(lk, [&] { return !cache.asking.count(key); });
    if (auto it = cache.seen.find(key); it != cache.seen.end() && authClock()() - it->second.at < maxAge)
      return it->second;
    cache.asking[key]++;
  }
  return authRun(exe, dir, key);
}

void claudeAuthAsk(base::TaskGroup& tasks, const std::string& exe, const std::vector<std::string>& dirs,
                   std::chrono::milliseconds maxAge) {
  auto& cache = authCacheOf();
  std::vector<std::pair<std::string, std::string>> runs;
  {
    // Marked before any run starts, so a read that follows at once joins its run.
    std::lock_guard lk(cache.mu);
    for (const auto& dir : dirs) {
      std::string key = authKey(dir);
      if (cache.asking.count(key)) continue;
      if (auto it = cache.seen.find(key); it != cache.seen.end() && authClock()() - it->second.at < maxAge) continue;
      if (std::any_of(runs.begin(), runs.end(), [&](const auto& r) { return r.second == key; })) continue;
      cache.asking[key]++;
      runs.emplace_back(dir, std::move(key));
    }
  }
  for (auto& [dir, key] : runs)
    if (!tasks.go([exe, dir, key](const base::Context&) { (void)authRun(exe, dir, key); }))
      authUnmark{cache, key};  // never started: its mark goes at once
}

std::optional<claudeAuthSeen> claudeAuthCached(const std::string& dir) {
  auto& cache = authCacheOf();
  std::lock_guard lk(cache.mu);
  auto it = cache.seen.find(authKey(dir));
  if (it == cache.seen.end()) return std::nullopt;
  return it->second;
}

void claudeAuthClockSet(std::function<std::chrono::system_clock::time_point()> clock) {
  auto& cache = authCacheOf();
  std::lock_guard lk(cache.mu);
  authClock() = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
}

void claudeAuthForget(const std::string& dir) {
  auto& cache = authCacheOf();
  std::lock_guard lk(cache.mu);
  cache.seen.erase(authKey(dir));
}

base::Error copyFileTo(const std::string& src, const std::string& dst) {
  std::string parent = fs::path(dst).parent_path().string();
  if (!parent.empty())
    if (plat::SysError e = plat::makeFolders(parent, 0700)) return base::errorf("make {}: {}", parent, e.text());
  auto in = plat::openFd(src, plat::oflags::read | plat::nfflags::nonBlock);
  if (!in) return base::errorf("open {}: {}", src, in.error().text());
  plat::FileInfo fi;
  if (plat::SysError e = plat::statFd(in->get(), fi)) return base::errorf("look at {}: {}", src, e.text());
  if (fi.type != plat::FileType::regular) return base::errorf("{} is no plain file", src);
  std::string tmp = dst + ".vxmcopy";
  auto out = plat::openFd(
      tmp, plat::oflags::write | plat::oflags::create | plat::oflags::truncate | plat::oflags::noFollow, 0600);
  if (!out) return base::errorf("open {}: {}", tmp, out.error().text());
  auto fail = [&](base::Error e) {
    out->reset();
    std::error_code ec;
    fs::remove(tmp, ec);
    return e;
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto r = plat::readSome(in->get(), std::span<char>(buf.data(), buf.size()));
    if (r.err) return fail(base::errorf("read {}: {}", src, r.err.text()));
    if (r.n == 0) break;
    if (auto w = plat::writeAll(out->get(), std::string_view(buf.data(), static_cast<size_t>(r.n))); w.err)
      return fail(base::errorf("write {}: {}", tmp, w.err.text()));
  }
  if (plat::SysError e = plat::syncFd(out->get())) return fail(base::errorf("sync {}: {}", tmp, e.text()));
  out->reset();
  if (plat::SysError e = plat::renamePath(tmp, dst)) return fail(base::errorf("rename {}: {}", dst, e.text()));
  return {};
}

base::Error claudeCopySession(const std::string& transcript, const std::string& dir) {
  if (transcript.empty() || dir.empty()) return {};
  fs::path t(transcript);
  std::string sid = t.filename().string();
  if (base::hasSuffix(sid, ".jsonl")) sid.resize(sid.size() - 6);
  std::string from = t.parent_path().parent_path().parent_path().string();
  return claudeBringNewest(sid, "", dir, {from}).second;
}

}  // namespace vxm
