// The resume supervisor: keeps the registered worker lanes (and the host's agent tabs) that
// should run here running, backing off after each failure and giving a run up after three
// quick exits in a row. Everything it decides lands in the resume store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "sessions/resume.h"

namespace vxm {

/// One agent tab of the desk host as the tab half of a sweep sees it.
struct resumeTab {
  int id = 0;
  std::string kind, provider, title, sid, want, why;
  std::string state;       ///< the agent record's state ("idle", ...)
  std::string transcript;  ///< a Claude tab's transcript path; empty when unknown
  std::optional<int> exit;
  int64_t last = 0, started = 0;
  bool readOnly = false, mirror = false, running = false;
};

/// What the tab half asks of the desk host; absent in a host without tabs.
struct resumeTabHost {
  std::function<std::vector<resumeTab>()> list;  ///< in id order
  /// Reopens the tab on its conversation; true when it runs afterwards (the app was told).
  std::function<bool(int id)> reopen;
  /// Types a first prompt into the tab on a task of its own.
  std::function<void(int id, const std::string& text)> type;
  /// The pause between two restored tabs.
  std::function<void(std::chrono::nanoseconds)> pause;
};

/// What the supervisor asks of the world; tests put a fake clock, process table, boot time,
/// network and start in their place.
struct resumeWorld {
  std::function<int64_t()> now;                            ///< Unix seconds
  std::function<std::vector<std::string>()> liveCmdLines;  ///< every running process's command line
  std::function<int64_t()> bootTime;                       ///< Unix seconds of the boot; 0 unknown
  std::function<bool()> netOK;
  std::function<base::Error(const resumeEntry&)> start;
  resumeTabHost tabs;
};
/// The real clock, /proc, "btime", the resolver and `resumeStartLane`.
resumeWorld resumeRealWorld();

/// The names of running launchers and the session ids in running command lines.
struct resumeLiveSet {
  std::set<std::string> lanes, sids;
  bool has(const std::string& name, const std::string& sid) const {
    return lanes.count(name) || (!sid.empty() && sids.count(sid));
  }
};
resumeLiveSet resumeLive(const std::vector<std::string>& cmdLines);

struct resumeVerdict {
  std::string cls, why;
};
resumeVerdict resumeClassify(int64_t start, int64_t done, const std::string& exit, const std::string& output,
                             bool reportReady, int64_t boot);
/// The reason line of an output: from the end, the first line holding `needle` (any line
/// without one), else the last line that is not empty; at most 160 characters.
std::string resumeWhyLine(const std::string& output, const std::string& needle);
/// The first match of the network and limit words in a text, or empty.
std::string resumeNetWords(const std::string& text);
/// The first prompt of a Claude session whose last turn was cut off.
inline constexpr const char* kResumeContinue =
    "Vexmoor Desktop resumed this session after a restart or a network drop that cut your last turn off. Continue "
    "your work from where you stopped.";
/// Whether a Claude transcript ends in a turn that was cut off, and why.
std::pair<bool, std::string> claudeTurnCut(const std::string& transcript);
/// The id and Unix seconds of the transcript's last entry when it is a network-error reply
/// (a stamp that does not parse gives a time long past).
std::optional<std::pair<std::string, int64_t>> claudeLastNetError(const std::string& transcript);
/// The whole sorted environment of a lane start.
std::vector<std::string> resumeEnv(const resumeEntry& e);
/// Starts a lane detached from this process (own session, stdin empty, output to its start
/// log, no parent-death signal) so that it outlives the desk host; its end is waited for on a
/// task of `waiters`, which lets it go when stopped.
base::Error resumeStartLane(const std::string& dir, const resumeEntry& e, base::TaskGroup& waiters);

/// The wait before the next start after `tries` starts.
std::chrono::seconds resumeDelay(int64_t tries);
/// Whether the network answers: the offline file's absence when VEXMOOR_RESUME_OFFLINE is set,
/// else a name lookup of VEXMOOR_RESUME_NET_HOST cut at 4 s.
bool resumeNetOK();
/// A duration as 45s, 4m30s or 1h0m20s.
std::string resumeDur(int64_t secs);
/// "crash loop: N quick exits in a row; last REASON".
std::string resumeCrashLoop(int64_t quick, const std::string& reason);

/// One row of the app's lane list.
struct deskLane {
  std::string Name, Account, State, Why, Note;
  int64_t Last = 0;  ///< Unix seconds of the last change of its launch.log
  bool Resume = false;
  std::string Sid;
  nlohmann::ordered_json json() const;
};
/// 1 to 80 of letters, digits, "-", ".", "_" and "@"; never "." or "..".
bool deskLaneDirName(const std::string& name);
/// VEXMOOR_LANES_DIR when set, else the home's root-scratch lanes folder when it exists, else empty.
std::string deskLanesDir();
/// "lane_launch.sh" beside the lanes folder when it is there and no folder, else empty.
std::string deskLaneLauncher(const std::string& lanes);
/// The engine word a launcher is started with again: "opus" for a plain model name.
std::string deskLaneEngine(const std::string& word);
/// What the supervisor has to say about a lane, or empty.
std::string resumeLaneWords(const std::string& dir, const std::string& name, bool live, const resumeState& st,
                            int64_t now);
/// The lanes of the lanes folder the app lists: running first, then the newest; at most 60.
std::vector<deskLane> deskLanes(const std::string& lanes, const std::string& dir,
                                const std::vector<std::string>& cmdLines, int64_t boot, int64_t now);
/// The app's resume counts over the runs wanted running ("tabs", "lanes", "failed",
/// "waiting") and the supervisor's network word; `liveSids` are sessions known to run.
/// The session ids of the running tabs in an xd.sock "list" reply; rows of other shapes are
/// passed over.
std::set<std::string> resumeHostSids(const nlohmann::json& listReply);
nlohmann::ordered_json resumeSummary(const std::string& stateDir, const std::set<std::string>& liveSids);

class resumeSup {
 public:
  resumeSup(
      std::string dir, resumeWorld w, std::function<bool()> mine = [] { return true; });

  /// Clear requests of the clear folder, taken and deleted.
  void takeClears();
  /// The lane half of a sweep at `now`; sets `netChecked` and `netUp` when it looked.
  void sweepLanes(int64_t now, bool& netChecked, bool& netUp);
  /// Restores the wanted tabs after the host restarted.
  void resumeTabs();
  /// The tab half of a sweep at `now`.
  void tabSweep(int64_t now);
  /// One whole sweep (clears, lanes, tabs, then the state saved).
  void sweep();
  /// A wake: noted, an event, then the network wait.
  void woke(const std::string& why, const base::Context& ctx);
  /// Waits until the network answers (every 2 s) or `ctx` ends.
  void waitNet(const base::Context& ctx);
  /// The loop the desk host runs on a task of its own: at the first pass `saveTabs`, the
  /// network wait, then `restore`.
  void loop(const base::Context& ctx, const std::function<void()>& saveTabs, const std::function<void()>& restore);

  resumeState state();
  const std::string& dir() const { return dir_; }

  /// A reason to treat now as a wake, without waiting (room for 4; more are dropped).
  void postWake(const std::string& why);
  /// A request for a sweep now, without waiting (one at most waits).
  void postKick();

  /// Where the lanes it starts are waited for; its own group when none is given.
  base::TaskGroup* laneWaiters = nullptr;

 private:
  void save();  // mu_ held
  bool handled(const resumeTab& t) const;
  void startTab(const resumeTab& t, const std::string& why);
  void crashLoop(resumeRun& r, const resumeEntry& e, const std::string& key, const std::string& reason);
  std::optional<std::pair<std::string, int64_t>> lastNetError(const std::string& transcript);
  std::string dir_;
  resumeWorld w_;
  std::function<bool()> mine_;
  std::mutex mu_;
  resumeState st_;
  int64_t started_ = 0;
  // What each idle tab's transcript ended on, kept while the file stays as it was: an idle
  // session's transcript rarely changes, and reading its tail every sweep was most of the sweep.
  struct netErrSeen {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0;
    std::optional<std::pair<std::string, int64_t>> err;
  };
  std::mutex seenMu_;
  std::map<std::string, netErrSeen> netSeen_;
  resumeEntryCache entrySeen_;  // seenMu_
  // the loop's wake-ups: wake texts, a kick, the host's end
  std::mutex sigMu_;
  std::condition_variable sigCv_;
  std::vector<std::string> wakes_;
  bool kicked_ = false;
  // Last, so that its waits end before anything else goes.
  base::TaskGroup lanes_;
};

}  // namespace vxm
