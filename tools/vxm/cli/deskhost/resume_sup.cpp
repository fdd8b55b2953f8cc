// The resume supervisor's common machinery and its loop: backoff, the network wait, wakes,
// clear requests, the lane half of each sweep, and the state it saves.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "keeper.h"
#include "deskhost/resume.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/procinfo.h"

namespace vxm {

namespace {

constexpr int64_t kBackoff[] = {30, 60, 120, 300, 600};
constexpr int64_t kLongRun = 600, kQuickRun = 120, kNoTrace = 30;

int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::chrono::seconds resumeDelay(int64_t tries) {
  if (auto d = parseGoDuration(plat::getEnv("VEXMOOR_RESUME_DELAY")); d && plat::hasEnv("VEXMOOR_RESUME_DELAY"))
    return std::chrono::duration_cast<std::chrono::seconds>(*d);
  return std::chrono::seconds(kBackoff[std::clamp<int64_t>(tries, 0, 4)]);
}

bool resumeNetOK() {
  if (plat::hasEnv("VEXMOOR_RESUME_OFFLINE")) {
    plat::FileInfo fi;
    return static_cast<bool>(plat::statPath(plat::getEnv("VEXMOOR_RESUME_OFFLINE"), false, fi));
  }
  std::string host = plat::getEnv("VEXMOOR_RESUME_NET_HOST");
  if (host.empty()) host = "api.anthropic.com";
  // A lookup that hangs is cancelled at the limit; nothing of it outlives the call.
  return plat::hostResolves(host, 4000);
}

std::string resumeDur(int64_t secs) {
  if (secs < 0) secs = 0;
  int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string resumeCrashLoop(int64_t quick, const std::string& reason) {
  return fmt::format("crash loop: {} quick exits in a row; last {}", quick, reason);
}

resumeWorld resumeRealWorld() {
  resumeWorld w;
  w.now = wallNow;
  w.liveCmdLines = [] {
    std::vector<std::string> out;
    for (const auto& p : plat::procList())
      if (std::string line = plat::procCmdline(p.pid); !line.empty()) out.push_back(std::move(line));
    return out;
  };
  w.bootTime = plat::bootTimeUnix;
  w.netOK = resumeNetOK;
  return w;
}

resumeSup::resumeSup(std::string dir, resumeWorld w, std::function<bool()> mine)
    : dir_(std::move(dir)), w_(std::move(w)), mine_(std::move(mine)), st_(resumeLoadState(dir_)) {
  if (!w_.start)
    w_.start = [this](const resumeEntry& e) { return resumeStartLane(dir_, e, laneWaiters ? *laneWaiters : lanes_); };
  started_ = w_.now();
}

resumeState resumeSup::state() {
  std::lock_guard lk(mu_);
  return st_;
}

void resumeSup::save() {
  st_.At = w_.now();
  st_.Pid = plat::currentPid();
  (void)resumeSaveState(dir_, st_);
}

void resumeSup::postWake(const std::string& why) {
  std::lock_guard lk(sigMu_);
  if (wakes_.size() >= 4) return;
  wakes_.push_back(why);
  sigCv_.notify_all();
}

void resumeSup::postKick() {
  std::lock_guard lk(sigMu_);
  kicked_ = true;
  sigCv_.notify_all();
}

void resumeSup::takeClears() {
  std::vector<plat::DirEntry> list;
  if (plat::listDir(dir_ + "/clear", list)) return;
  for (const auto& d : list) {
    const std::string path = dir_ + "/clear/" + d.name;
    auto body = base::readRegularFile(path, 4096);
    // A folder or link in a request's place is removed as it is, never followed.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!body) continue;
    std::string key(base::trimSpace(*body));
    std::lock_guard lk(mu_);
    auto it = st_.Runs.find(key);
    if (it == st_.Runs.end()) continue;
    it->second.Failed.clear();
    it->second.Tries = 0;
    it->second.Quick = 0;
    it->second.NextAt = w_.now();
    resumeEvent(dir_, "cleared", key, "vxm desk resume start");
  }
}

void resumeSup::crashLoop(resumeRun& r, const resumeEntry& e, const std::string& key, const std::string& reason) {
  r.Failed = resumeCrashLoop(r.Quick, reason);
  resumeEvent(dir_, "failed", key, r.Failed);
  resumeReport(dir_, e, r.Failed);
  save();
}

void resumeSup::sweepLanes(int64_t now, bool& netChecked, bool& netUp) {
  std::vector<resumeEntry> entries;
  {
    std::lock_guard lk(seenMu_);
    entries = resumeEntries(dir_, entrySeen_);
  }
  auto live = resumeLive(w_.liveCmdLines());
  const int64_t boot = w_.bootTime();
  for (auto e : entries) {
    if (e.Want != "running") continue;
    if (e.Sid.empty() && !e.Dir.empty())
      if (auto body = base::readRegularFile(e.Dir + "/session", 1 << 20)) e.Sid = resumeFirstUUID(*body);
    const std::string key = "lane:" + e.Name;
    if (live.has(e.Name, e.Sid)) {
      std::lock_guard lk(mu_);
      auto& r = st_.Runs[key];
      if (!r.Class.empty() && r.Class != "running") r.Class = "running";
      continue;
    }
    resumeLaneRun end;
    if (!e.Dir.empty()) end = resumeLaneEnd(e.Dir);
    const std::string mark = fmt::format("{}|{}|{}", end.start, end.done, end.exit);
    {
      std::lock_guard lk(mu_);
      auto& r = st_.Runs[key];
      if (!r.Failed.empty()) continue;
      if (mark == r.Handled) {
        if (r.Class == "started") {
          if (now - r.LastStart < kNoTrace) continue;
          r.Class = "failed";
          r.LastReason = "it ended before its launch.log said anything (see its resume.log)";
          r.Quick++;
          if (r.Quick >= 3) {
            crashLoop(r, e, key, r.LastReason);
            continue;
          }
          r.NextAt = now + resumeDelay(r.Tries).count();
          resumeEvent(dir_, "ended", key, r.LastReason);
          save();
        }
      } else {
        r.Handled = mark;
        auto v = resumeClassify(end.start, end.done, end.exit, end.output, end.reportReady, boot);
        r.LastExit = end.done;
        r.LastReason = v.why;
        r.Class = v.cls;
        if (end.start >= 1 && end.done - end.start >= kLongRun) r.Tries = r.Quick = 0;
        if (v.cls == "done" || v.cls == "killed") {
          (void)resumeSetWant(dir_, e.Name, v.cls == "done" ? "done" : "stopped-by-person", v.why);
          resumeEvent(dir_, v.cls == "done" ? "done" : "left", key, v.why);
          continue;
        }
        bool looped = false;
        if (v.cls == "failed") {
          r.Quick = end.start >= 1 && end.done - end.start < kQuickRun ? r.Quick + 1 : 0;
          if (r.Quick >= 3) looped = true;
          else r.NextAt = now + resumeDelay(r.Tries).count();
        } else if (v.cls == "restart") {
          r.NextAt = now;
          if (r.LastStart >= 1 && end.start >= r.LastStart && now - end.start < kQuickRun) {
            r.Quick++;
            if (r.Quick >= 3) looped = true;
            else r.NextAt = now + resumeDelay(r.Tries).count();
          }
        } else {
          r.Quick = 0;
          r.NextAt = now + resumeDelay(r.Tries).count();
        }
        if (looped) {
          crashLoop(r, e, key, v.why);
          continue;
        }
        resumeEvent(dir_, "ended", key, v.cls + ": " + v.why);
        save();
      }
      if (now < r.NextAt) continue;
    }
    if (!netChecked) {
      netChecked = true;
      netUp = w_.netOK();
    }
    if (!netUp) {
      std::lock_guard lk(mu_);
      st_.Net = "waiting";
      continue;
    }
    if (resumeLive(w_.liveCmdLines()).has(e.Name, e.Sid)) continue;
    base::Error err = w_.start(e);
    std::lock_guard lk(mu_);
    auto& r = st_.Runs[key];
    r.LastStart = now;
    r.Tries++;
    r.NextAt = 0;
    r.Class = "started";
    if (err) {
      r.LastReason = "could not start: " + err.text();
      r.NextAt = now + resumeDelay(r.Tries).count();
      resumeEvent(dir_, "error", key, r.LastReason);
    } else {
      resumeEvent(dir_, "start", key, "started again (" + r.LastReason + ")");
    }
    save();
  }
}

void resumeSup::sweep() {
  if (!mine_()) return;
  takeClears();
  bool checked = false, up = false;
  const int64_t now = w_.now();
  sweepLanes(now, checked, up);
  tabSweep(now);
  std::lock_guard lk(mu_);
  if (checked && up) st_.Net = "ok";
  save();
}

void resumeSup::waitNet(const base::Context& ctx) {
  bool said = false;
  while (!w_.netOK()) {
    if (!said) {
      said = true;
      resumeEvent(dir_, "net", "", "waiting for the network before resuming");
    }
    {
      std::lock_guard lk(mu_);
      st_.Net = "waiting";
      save();
    }
    if (ctx.waitFor(std::chrono::seconds(2))) return;
  }
  std::lock_guard lk(mu_);
  if (st_.Net == "waiting") resumeEvent(dir_, "net", "", "the network answers");
  st_.Net = "ok";
}

void resumeSup::woke(const std::string& why, const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    st_.Wake = w_.now();
    resumeEvent(dir_, "wake", "", why);
  }
  waitNet(ctx);
}

void resumeSup::loop(const base::Context& ctx, const std::function<void()>& saveTabs,
                     const std::function<void()>& restore) {
  auto first = envDuration("VEXMOOR_RESUME_FIRST", std::chrono::seconds(3), std::chrono::nanoseconds(0));
  if (ctx.waitFor(first)) return;
  if (!mine_()) return;
  if (saveTabs) saveTabs();
  waitNet(ctx);
  if (ctx.done()) return;
  if (restore) restore();
  auto every = envDuration("VEXMOOR_RESUME_EVERY", std::chrono::seconds(15));
  const std::string wakeFile = dir_ + "/wake";
  plat::FileInfo fi;
  bool hadWake = !plat::statPath(wakeFile, false, fi);
  int64_t wakeAt = hadWake ? fi.mtimeNs : 0;
  auto wall = std::chrono::system_clock::now();
  auto mono = std::chrono::steady_clock::now();
  // The host's end must reach the wait below at once.
  uint64_t hook = ctx.onDone([this] {
    std::lock_guard lk(sigMu_);
    sigCv_.notify_all();
  });
  for (;;) {
    sweep();
    std::vector<std::string> wakes;
    {
      std::unique_lock lk(sigMu_);
      sigCv_.wait_for(lk, every, [&] { return ctx.done() || kicked_ || !wakes_.empty(); });
      kicked_ = false;
      wakes.swap(wakes_);
    }
    if (ctx.done()) break;
    for (const auto& why : wakes) woke(why, ctx);
    auto wallNowT = std::chrono::system_clock::now();
    auto monoNowT = std::chrono::steady_clock::now();
    auto slept = std::chrono::duration_cast<std::chrono::seconds>((wallNowT - wall) - (monoNowT - mono));
    wall = wallNowT;
    mono = monoNowT;
    if (slept > std::chrono::seconds(30)) woke("the computer slept about " + resumeDur(slept.count()), ctx);
    if (!plat::statPath(wakeFile, false, fi) && (!hadWake || fi.mtimeNs != wakeAt)) {
      hadWake = true;
      wakeAt = fi.mtimeNs;
      woke("vxm desk resume wake", ctx);
    }
  }
  ctx.removeOnDone(hook);
}

}  // namespace vxm
