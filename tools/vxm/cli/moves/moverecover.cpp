// The saved move jobs at a connector's start: finished ones kept a while for clients to read,
// unfinished ones carried to an end from the phase they had reached, and the temporary
// folders of moves whose connector is gone cleared away.
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "agents/setup.h"
#include "agents/xdcall.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "moves/lift.h"
#include "moves/movejob.h"
#include "moves/moves.h"
#include "moves_internal.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "remote/remote.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

std::string textOf(const nlohmann::ordered_json& v, const char* k) {
  if (!v.is_object()) return "";
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

bool exists(const std::string& path) {
  plat::FileInfo fi;
  return !path.empty() && !plat::statPath(path, false, fi) && fi.type == plat::FileType::regular;
}

void resumeDeskTab(const std::string& id) { (void)xdCall(nullptr, 20s, nlohmann::json{{"op", "resume"}, {"id", id}}); }

// Whether the folder's "owner" file names a process that still runs as the one that made it.
bool ownerLive(const std::string& dir) {
  auto text = base::readFile(dir + "/owner", 256);
  if (!text) return true;  // not ours to judge: it may be a folder being made this moment
  auto f = base::fields(*text);
  if (f.size() < 2 || !base::allDigits(f[0]) || !base::allDigits(f[1]) || f[0].size() > 18 || f[1].size() > 19)
    return false;
  long long pid = std::stoll(f[0]);
  return pid > 0 && plat::pidRunning(pid) && std::to_string(plat::processStartTime(pid)) == f[1];
}

// A move's temporary folders whose connector is gone, unless a saved job still names them.
void sweepTemps(const std::set<std::string>& keep) {
  std::string root = plat::tempDir();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<plat::DirEntry> entries;
  if (plat::listDir(root, entries)) return;
  for (const auto& e : entries) {
    if (e.type != plat::FileType::directory) continue;
    if (!base::hasPrefix(e.name, "vxm-xd-in-") && !base::hasPrefix(e.name, "vxm-xd-out-")) continue;
    std::string path = root + "/" + e.name;
    plat::FileInfo fi;
    if (keep.count(path) || plat::statPath(path, false, fi) || fi.type != plat::FileType::directory ||
        fi.uid != static_cast<uint32_t>(plat::ownUid()) || ownerLive(path))
      continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

void xdMoveRecover(rcDaemon& d, const xdMoveJobPtr& job) {
  xdMoveRec rec;
  std::string last;
  {
    std::lock_guard lk(job->mu);
    rec = *job->rec;
    last = xdLastStep(job->lines);
  }
  group g = d.r->grp();
  groupDevice dev{.ID = rec.peer, .Name = "a device that left"};
  if (auto it = g.Devices.find(rec.peer); it != g.Devices.end() && !it->second.Revoked) dev = it->second;
  std::optional<groupDevice> to;
  if (auto it = g.Devices.find(rec.to); it != g.Devices.end() && !it->second.Revoked) to = it->second;
  const std::string& target = rec.toName;
  xdEmitter em = job->emitter(target, last);
  std::string here = osHostname();
  base::Error restart = base::newError(here + " restarted during the move");
  auto ex = xdExportFromRec(d, dev, rec.origin, rec.exp);
  d.logf(fmt::format("move {}: restarted at {}; going on", rec.job, base::quote(rec.phase)));

  switch (xdRecoverPlan(rec.phase, ex.has_value(), to.has_value(), ex && ex->filesThere())) {
    case xdRecoverWay::askTarget:
      em.step("resume", "run", restart.text() + "; asking " + target + " whether it started the session", 0);
      xdMoveFrom(d, job, dev, *ex, *to, rec.origin, rec.job, true, restart, em);
      return;
    case xdRecoverWay::stoppedThere:
      if (ex) {
        xdExportCommit(d, dev, *ex, target);
        ex->cleanup();
      }
      em.fail(base::makeError<errMoveUnsure>(base::newError(fmt::format(
          "{}, after {} was told to start the session, and {} is not in this group now; it stays stopped on {}: see "
          "where it runs with vxm xd ls",
          restart.text(), target, target, here))));
      return;
    case xdRecoverWay::sendAgain:
      em.step("send", "run", restart.text() + "; going on with the send", 0);
      xdMoveFrom(d, job, dev, *ex, *to, rec.origin, rec.job, false, {}, em);
      return;
    case xdRecoverWay::rollBack: break;
  }
  if (ex) {
    if (ex->resume) ex->resume();
    ex->cleanup();
  } else if (base::hasPrefix(rec.reqID, "t")) {
    resumeDeskTab(rec.reqID);
  } else if (!rec.reqID.empty() && rec.sess.is_object() && rec.sess.value("running", false)) {
    // Stopped before its export was saved: the broker session ran when the job was made.
    rcRequest as;
    as.origin = rec.origin;
    (void)xdStartSession(d, dev, as, textOf(rec.sess, "provider"), textOf(rec.sess, "sid"), textOf(rec.sess, "cwd"),
                         textOf(rec.sess, "model"), textOf(rec.sess, "mode"), textOf(rec.sess, "cfg"),
                         textOf(rec.sess, "title"));
  }
  d.auditLine("move-rolled-back", dev.ID, dev.Name, "xd", rec.reqID, 0, 0, 0);
  em.fail(base::errorf("{}; the session runs on {} again", restart, here));
}

}  // namespace

bool xdExport::filesThere() const {
  if (tmp.empty() || state.empty() || !base::hasPrefix(state, tmp)) return false;
  return exists(state) && (bundle.empty() || exists(bundle));
}

std::optional<xdExport> xdExportFromRec(rcDaemon& d, const groupDevice& dev, const std::string& origin,
                                        const nlohmann::ordered_json& exp) {
  if (!exp.is_object()) return std::nullopt;
  auto plain = [&](const char* k) {
    auto it = exp.find(k);
    return it == exp.end() ? nlohmann::json() : nlohmann::json::parse(base::jsonEncode(*it));
  };
  auto info = xdLiftInfo::parse(plain("info"));
  auto man = rcLiftManifest::parse(plain("man"));
  if (!info || !man) return std::nullopt;
  xdExport ex;
  ex.info = *info;
  ex.man = *man;
  ex.id = textOf(exp, "id");
  ex.cfg = textOf(exp, "cfg");
  ex.bundle = textOf(exp, "bundle");
  ex.state = textOf(exp, "state");
  ex.tmp = textOf(exp, "tmp");
  // Paths that do not lie in a move's own temporary folder are neither read nor deleted.
  if (!xdExportPathsOK(ex.tmp, ex.state, ex.bundle, plat::tempDir())) ex.tmp = ex.state = ex.bundle = "";
  std::string id = ex.id;
  if (id.empty()) {
    ex.resume = [] {};
  } else if (base::hasPrefix(id, "t")) {
    ex.resume = [id] { resumeDeskTab(id); };
  } else {
    xdLiftInfo f = ex.info;
    std::string cfg = ex.cfg, title = ex.man.title;
    rcRequest as;
    as.origin = origin;
    ex.resume = [&d, dev, as, f, cfg, title] {
      if (f.Running) (void)xdStartSession(d, dev, as, f.Provider, f.Sid, f.Cwd, f.Model, f.Mode, cfg, title);
    };
  }
  return ex;
}

void xdMoveLoad(rcDaemon& d) {
  std::lock_guard lk(xdMoveMu());
  auto saved = xdMoveScan(d.r->dir + "/moves", static_cast<int64_t>(std::time(nullptr)));
  std::set<std::string> named;
  std::vector<xdMoveJobPtr> unfinished;
  for (auto& s : saved) {
    auto job = std::make_shared<xdMoveJob>();
    job->path = s.path;
    job->at = s.rec.at;
    job->done = s.rec.phase == "done";
    for (const auto& l : s.rec.lines) job->lines.push_back(base::jsonEncode(l));
    if (std::string tmp = textOf(s.rec.exp, "tmp"); !tmp.empty()) named.insert(tmp);
    std::string id = s.rec.job;
    job->rec = std::move(s.rec);
    xdMoveJobs()[id] = job;
    if (!job->done) unfinished.push_back(job);
  }
  sweepTemps(named);
  // A lift that a killed connector was unpacking never takes its name: its folder goes.
  if (int n = sweepLiftStaging(plat::homeDir()); n > 0)
    d.logf(fmt::format("removed {} unfinished lift folders of connectors that are gone", n));
  for (const auto& job : unfinished)
    if (!xdMoveTasks().go([&d, job](const base::Context&) { xdMoveRecover(d, job); }))
      job->emitter(job->rec->toName, "").fail(base::newError("the connector is stopping"));
}

void xdMoveStop(rcDaemon&) {
  // A task inside a git step cannot be cut short; the others end with the connector's context.
  (void)xdMoveTasks().waitFor(10s);
}

}  // namespace vxm
