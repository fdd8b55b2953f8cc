// The app's list of worker lanes and its "resume this lane" request.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "deskhost/resume.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace {

constexpr int64_t kLaneCutoff = 36 * 3600;
constexpr size_t kLaneRows = 60;

bool isDir(const std::string& path, bool follow) {
  plat::FileInfo fi;
  return !plat::statPath(path, follow, fi) && fi.type == plat::FileType::directory;
}

std::string hourMinute(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return "";
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

// The session id a lane folder names, when its "session" file is a plain short word.
std::string laneSid(const std::string& laneDir) {
  auto body = base::readRegularFile(laneDir + "/session", 80);
  if (!body) return "";
  std::string sid(base::trimSpace(*body));
  if (sid.find_first_of(" \t/\\\r\n") != std::string::npos) return "";
  return sid;
}

}  // namespace

nlohmann::ordered_json deskLane::json() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  if (!Account.empty()) j["account"] = Account;
  j["state"] = State;
  if (!Why.empty()) j["why"] = Why;
  if (!Note.empty()) j["note"] = Note;
  j["last"] = Last;
  if (Resume) j["resume"] = true;
  if (!Sid.empty()) j["sid"] = Sid;
  return j;
}

bool deskLaneDirName(const std::string& name) {
  if (name.empty() || name.size() > 80 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '@';
  });
}

std::string deskLanesDir() {
  if (std::string d = plat::getEnv("VEXMOOR_LANES_DIR"); !d.empty()) return d;
  std::string d = plat::homeDir() + "/.cache/vexmoor-si0/root-scratch/lanes";
  return isDir(d, true) ? d : "";
}

std::string deskLaneLauncher(const std::string& lanes) {
  if (lanes.empty()) return "";
  std::string parent = lanes;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  std::string path = (parent == "/" ? "" : parent) + "/lane_launch.sh";
  plat::FileInfo fi;
  if (plat::statPath(path, true, fi) || fi.type == plat::FileType::directory) return "";
  return path;
}

std::string deskLaneEngine(const std::string& word) {
  if (word.find(':') != std::string::npos || word == "codex" || word == "grok" || word == "agy") return word;
  return "opus";
}

std::string resumeLaneWords(const std::string& dir, const std::string& name, bool live, const resumeState& st,
                            int64_t now) {
  auto e = resumeEntryNamed(dir, name);
  if (!e) return "";
  if (e->Want == "stopped-by-person") return "stopped by you; it stays stopped";
  if (e->Want == "done") return "";
  resumeRun run;
  if (auto it = st.Runs.find("lane:" + name); it != st.Runs.end()) run = it->second;
  if (!run.Failed.empty()) return "not restarted: " + run.Failed;
  if (live) return run.LastStart > 0 ? "resumed " + hourMinute(run.LastStart) : "";
  if (run.NextAt > now)
    return fmt::format("comes back in {} (try {}; {})", resumeDur(run.NextAt - now), run.Tries + 1, run.LastReason);
  return "comes back by itself";
}

std::vector<deskLane> deskLanes(const std::string& lanes, const std::string& dir,
                                const std::vector<std::string>& cmdLines, int64_t boot, int64_t now) {
  std::vector<deskLane> out;
  std::vector<plat::DirEntry> list;
  if (lanes.empty() || plat::listDir(lanes, list)) return out;
  std::set<std::string> liveNames = resumeLive(cmdLines).lanes;
  std::vector<std::string> agentLines;
  for (const auto& l : cmdLines)
    if (l.find("claude") != std::string::npos || l.find("codex") != std::string::npos) agentLines.push_back(l);
  std::set<std::string> liveSids = resumeLive(agentLines).sids;
  const resumeState st = resumeLoadState(dir);
  const bool launcher = !deskLaneLauncher(lanes).empty();
  const int64_t cutoff = now - kLaneCutoff;

  std::vector<std::string> names;
  for (const auto& d : list)
    if (deskLaneDirName(d.name)) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string laneDir = lanes + "/" + name, logPath = laneDir + "/launch.log";
    plat::FileInfo fi;
    if (!isDir(laneDir, true) || plat::statPath(logPath, true, fi)) continue;
    deskLane l;
    l.Name = name;
    l.Sid = laneSid(laneDir);
    l.Last = fi.mtimeNs / 1000000000;
    const bool live = liveNames.count(name) || (!l.Sid.empty() && liveSids.count(l.Sid));
    if (!live && l.Last < cutoff) continue;
    deskLaneLogInfo log = deskLaneLog(logPath);
    l.Account = log.word;
    if (live) {
      l.State = "running";
    } else if (log.exit == "0") {
      l.State = "done";
    } else {
      l.State = "stopped";
      if (!log.exit.empty()) l.Why = "ended with code " + log.exit;
      else if (boot > 0 && log.start > 0 && log.start < boot) l.Why = "stopped by a restart";
    }
    l.Note = deskLaneNote(laneDir + "/NOTE_to_root.txt");
    if (std::string w = resumeLaneWords(dir, name, live, st, now); !w.empty()) l.Why = w;
    l.Resume = l.State == "stopped" && launcher && !plat::statPath(laneDir + "/brief.txt", true, fi);
    out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [](const deskLane& a, const deskLane& b) {
    bool ra = a.State == "running", rb = b.State == "running";
    if (ra != rb) return ra;
    return a.Last > b.Last;
  });
  if (out.size() > kLaneRows) out.resize(kLaneRows);
  return out;
}

std::vector<deskLane> deskHost::lanesNow() {
  resumeWorld w = resumeRealWorld();
  return deskLanes(deskLanesDir(), resumeDir(stateDir), w.liveCmdLines(), w.bootTime(), w.now());
}

void deskHost::sendLanes() {
  ojson rows = ojson::array();
  for (const auto& l : lanesNow()) rows.push_back(l.json());
  ojson m;
  m["t"] = "h.lanes";
  m["lanes"] = std::move(rows);
  send(std::move(m));
}

void deskHost::laneResume(const std::string& name) {
  if (!deskLaneDirName(name) || !resumeMine()) return;
  // Two requests for one lane would both pass the running check before the launcher shows in
  // the process list: one at a time, so the second sees the first's launcher.
  std::lock_guard lk(laneResumeMu);
  const std::string lanes = deskLanesDir(), launcher = deskLaneLauncher(lanes);
  const std::string laneDir = lanes + "/" + name, brief = laneDir + "/brief.txt";
  plat::FileInfo fi;
  if (launcher.empty() || lanes.empty() || !isDir(laneDir, true) || plat::statPath(brief, true, fi)) return;
  for (const auto& l : lanesNow())
    if (l.Name == name && l.State == "running") return;

  const std::string dir = resumeDir(stateDir);
  if (resumeEntryNamed(dir, name)) {
    (void)resumeSetWant(dir, name, "running", "Resume in the app");
    resumeClearFailed(dir, "lane:" + name);
    if (resume) resume->postKick();
    sendLanes();
    return;
  }
  // A job tab's program is ended with its tab, so the launcher starts detached from the host
  // the way the supervisor starts a lane, and the tab only says so.
  resumeEntry e;
  e.Name = name;
  e.Dir = laneDir;
  e.Argv = {"/bin/bash", launcher, name, brief, deskLaneEngine(deskLaneLog(laneDir + "/launch.log").word)};
  if (base::Error err = resumeStartLane(dir, e, tasks)) {
    errorf("Resume lane {}: {}", name, err.text());
    return;
  }
  std::string shown = name;
  std::erase(shown, '\'');
  runJob("Resume lane " + name, "echo 'Lane " + shown + " started again; it continues its own session.'");
  sendLanes();
}

}  // namespace vxm
