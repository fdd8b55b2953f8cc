// `vxm desk helper status|restart`: the app's view of its helper through two answer files in
// the desktop data folder, with what this command can read itself (the keeper's info file,
// its update wait, the build time of the app's vxm).
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/account.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/procs.h"
#include "keeper.h"
#include "plat/net.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

const char* const kHelperUsage =
    "vxm desk helper status [--json]                 the helper's build, since when it runs, and whether it is older "
    "than the app\n"
    "vxm desk helper restart [--json] [--wait SECONDS]\n"
    "    restart it (the app's link; an update that waits for background commands keeps waiting: only the person can "
    "choose\n"
    "    Restart anyway, on the sheet this computer's screen shows after 20 min). With nothing live to end (the "
    "session keeper keeps every tab) it just runs and says what it did; if it would\n"
    "    end a live session, the person gets a Yes/No sheet on this computer's screen and this waits for that answer "
    "(default 120 s).\n"
    "    Exit 0 restarted, 2 declined, 3 asked and no answer yet, 1 error.\n"
    "  This computer's own Vexmoor Desktop only (its data folder; VEXMOOR_DESK_DIR overrides).\n";

// The app's answer to one request, where Req repeats the id it was asked with. Zero in ShimBuilt
// or Live can also mean the app left the value out. Ends below zero means the helper did not
// answer, so what a restart would end is unknown.
struct helperState {
  std::string Req, Version, AppVxm, EndsNames;
  int64_t Pid = 0, ShimPid = 0, ShimBuilt = 0, ShimSince = 0, Live = 0, Ends = 0, RunningCmds = 0;
  bool Helper = false, ShimMine = false, KeeperOld = false, Asking = false, LocalTools = false;

  // Every member, also those the app left out (at their zero values), in the file's order.
  ojson json() const {
    ojson j;
    j["req"] = Req;
    j["pid"] = Pid;
    j["version"] = Version;
    j["app_vxm"] = AppVxm;
    j["helper"] = Helper;
    j["shim_pid"] = ShimPid;
    j["shim_built"] = ShimBuilt;
    j["shim_mine"] = ShimMine;
    j["shim_since"] = ShimSince;
    j["keeper_old"] = KeeperOld;
    j["live"] = Live;
    j["ends"] = Ends;
    j["ends_names"] = EndsNames;
    j["running_cmds"] = RunningCmds;
    j["asking"] = Asking;
    j["local_tools"] = LocalTools;
    return j;
  }
};

// Progress of one restart as the app records it. Phase moves through words such as asked and
// waiting to restarted, declined or error; At is in Unix seconds, as it is compared with unixNow.
struct helperJob {
  std::string Req, Phase, Src, Line;
  int64_t At = 0, NewShimPid = 0, OldShimPid = 0;

  ojson json() const {
    ojson j;
    j["req"] = Req;
    j["phase"] = Phase;
    j["src"] = Src;
    j["line"] = Line;
    j["at"] = At;
    j["new_shim_pid"] = NewShimPid;
    j["old_shim_pid"] = OldShimPid;
    return j;
  }
};

// A file that is missing, unreadable, broken or not an object gives the same empty result, so the
// polling callers simply look again. Reading is limited to 4 MiB.
std::optional<nlohmann::json> deskHelperRead(const std::string& dir, const std::string& name) {
  auto body = base::readFile(dir + "/" + name, 4 << 20);
  if (!body) return std::nullopt;
  auto j = base::jsonParse(*body);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

helperState stateFrom(const nlohmann::json& j) {
  helperState s;
  s.Req = msgStr(j, "req");
  s.Pid = msgNum(j, "pid", 0);
  s.Version = msgStr(j, "version");
  s.AppVxm = msgStr(j, "app_vxm");
  s.Helper = msgFlag(j, "helper");
  s.ShimPid = msgNum(j, "shim_pid", 0);
  s.ShimBuilt = msgNum(j, "shim_built", 0);
  s.ShimMine = msgFlag(j, "shim_mine");
  s.ShimSince = msgNum(j, "shim_since", 0);
  s.KeeperOld = msgFlag(j, "keeper_old");
  s.Live = msgNum(j, "live", 0);
  s.Ends = msgNum(j, "ends", 0);
  s.EndsNames = msgStr(j, "ends_names");
  s.RunningCmds = msgNum(j, "running_cmds", 0);
  s.Asking = msgFlag(j, "asking");
  s.LocalTools = msgFlag(j, "local_tools");
  return s;
}

helperJob jobFrom(const nlohmann::json& j) {
  // Filled by position, so the order must follow the members of helperJob. Four strings and three
  // numbers stand side by side, and two swapped ones would still compile.
  return helperJob{msgStr(j, "req"),
                   msgStr(j, "phase"),
                   msgStr(j, "src"),
                   msgStr(j, "line"),
                   msgNum(j, "at", 0),
                   msgNum(j, "new_shim_pid", 0),
                   msgNum(j, "old_shim_pid", 0)};
}

// A question and answer over files: the request line "word id" goes into helper.req, and the
// answer is the helper.json that carries the same id. The app has eight seconds, and the file is
// looked at about every 200 ms.
std::optional<helperState> deskHelperAsk(const base::Context& ctx, const std::string& dir, const std::string& word,
                                         const std::string& id) {
  std::string req = dir + "/helper.req";
  if (base::makeDirs(dir, 0700) || base::writeFileAtomic(req, word + " " + id + "\n", 0600)) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < end) {
    // helper.json may still hold the answer to an earlier command; only the matching id shows that
    // this one is new.
    if (auto j = deskHelperRead(dir, "helper.json"); j && msgStr(*j, "req") == id) return stateFrom(*j);
    if (base::sleepContext(ctx, std::chrono::milliseconds(200))) return std::nullopt;
  }
  // Nobody answered, so the request is withdrawn, or an app started later could act on it. It is
  // removed only if it still ends in this id, because another command may have written its own
  // since.
  if (auto left = base::readFile(req, 4096); left && base::hasSuffix(base::trimSpace(*left), id))
    (void)plat::removeFile(req);
  return std::nullopt;
}

// The build time of the app's vxm, read from that file's marker: the app's program is never run.
int64_t appVxmBuilt(const std::string& path) {
  if (path.empty()) return 0;
  plat::FileInfo a, b;
  // When the app's vxm is the very file this process runs from, the build time is already known
  // here and the file need not be searched. The stat calls return an error, so ! means they
  // worked.
  if (!plat::statPath(path, true, a) && !plat::statRunningProgram(b) && plat::sameFile(a, b)) return deskBuilt();
  return deskBuiltOfFile(path);
}

// The joined view behind both the JSON and the text output. An appVxmBuilt of 0 means the build is
// unknown, and then no age is judged from it.
struct helperReport {
  std::optional<helperState> app;
  int64_t appVxmBuilt = 0;
  std::optional<deskKeeperInfo> keeper;
  int64_t keeperStarted = 0;
  bool shimOlder = false, keeperOlder = false;
  std::optional<helperJob> lastRestart;
  std::string restartEnds;
  std::optional<deskUpdWait> updateWait;

  ojson json() const {
    ojson j;
    j["app"] = app ? app->json() : ojson(nullptr);
    j["app_vxm_built"] = appVxmBuilt;
    j["keeper"] = keeper ? keeper->json() : ojson(nullptr);
    j["keeper_process_started"] = keeperStarted;
    j["shim_older"] = shimOlder;
    j["keeper_older"] = keeperOlder;
    j["last_restart"] = lastRestart ? lastRestart->json() : ojson(nullptr);
    j["restart_ends"] = restartEnds;
    // The other optional parts appear as null when absent; this key is left out instead.
    if (updateWait) j["update_wait"] = updateWait->json();
    return j;
  }
};

// Puts together what the app answered and what can be read without it. With st empty the keeper,
// the last restart and the update wait are still filled in, but no age can be judged.
helperReport deskHelperBuild(const client& c, const std::string& dir, const std::optional<helperState>& st) {
  helperReport r;
  r.app = st;
  std::string sock = deskKeeperSock(c);
  auto [info, valid] = readKeeperInfo(sock);
  // The info file can outlive its keeper, so it counts only while a process with that pid is
  // alive.
  if (valid && processAlive(info.Pid)) {
    r.keeper = info;
    for (const auto& p : deskHostProcs())
      if (p.Pid == info.Pid) r.keeperStarted = p.Started;
  }
  if (st) {
    r.appVxmBuilt = appVxmBuilt(st->AppVxm);
    // A helper must be running and the app's build known; otherwise a missing value of 0 would
    // make everything look old. Equal build times count as current.
    r.shimOlder = st->Helper && r.appVxmBuilt > 0 && st->ShimBuilt < r.appVxmBuilt;
    r.keeperOlder = st->KeeperOld;
    // Above zero the sessions are counted and named, below zero they are unknown; at exactly zero
    // restartEnds stays empty, which the status text reads as "ends nothing".
    if (st->Ends > 0) r.restartEnds = fmt::format("{} live session(s): {}", st->Ends, st->EndsNames);
    else if (st->Ends < 0) r.restartEnds = "any sessions the helper runs (it does not answer)";
  }
  // Adds to the app's own judgement and does not replace it: either source is enough to call the
  // keeper old.
  if (r.keeper && r.appVxmBuilt > 0 && r.keeper->Built < r.appVxmBuilt) r.keeperOlder = true;
  if (auto j = deskHelperRead(dir, "helper-restart.json"); j && !msgStr(*j, "phase").empty())
    r.lastRestart = jobFrom(*j);
  auto [w, wok] = readUpdWait(sock);
  // A wait file left by an earlier keeper has another pid and is ignored. With no keeper known
  // there is nothing to compare, so the file is taken as it is.
  if (wok && (!r.keeper || w.Pid == r.keeper->Pid)) r.updateWait = w;
  return r;
}

std::vector<std::string> deskUpdWaitLines(const std::optional<deskUpdWait>& w) {
  std::vector<std::string> out;
  if (!w) return out;
  // Whole minutes, rounded down: 150 seconds show as 2 min.
  int64_t mins = (unixNow() - w->Since) / 60;
  // The commands are gone but the restart has not happened yet, so there is nothing to list and
  // nothing to ask.
  if (w->N == 0) {
    out.push_back(fmt::format(
        "Update waits ({} min): the last background command just ended; the keeper restarts on the new vxm shortly",
        mins));
    return out;
  }
  out.push_back(fmt::format("{} ({} min so far)", w->Line, mins));
  for (const auto& t : w->Tabs)
    for (const auto& c : t.Cmds)
      out.push_back(fmt::format("  {}: {} (pid {})", t.Name, c.Words.empty() ? c.Name : c.Words, c.Pid));
  // The answer decides first. A sheet counts as open only when it was asked and has no answer; the
  // last case is left for a person who has not been asked yet.
  if (w->Answer == "restart") out.push_back("  the person chose Restart anyway: they end now");
  else if (w->AskedAt > 0 && w->Answer.empty())
    out.push_back("  a Wait / Restart anyway sheet is on this computer's screen, waiting for the person");
  else if (w->Answer == "wait") out.push_back("  the person chose Wait; the sheet asks again later");
  else
    out.push_back(fmt::format(
        "  after {} min this computer's screen asks the person Wait / Restart anyway; nothing else ends them",
        std::chrono::duration_cast<std::chrono::minutes>(deskBgAskFor("VEXMOOR_DESK_BG_ASK", std::chrono::minutes(20)))
            .count()));
  return out;
}

// An app that does not answer is part of the report and no failure: the rest is still printed and
// the command succeeds.
base::Error deskHelperStatus(client& c, const base::Context& ctx, const std::string& dir, bool asJSON) {
  auto st = deskHelperAsk(ctx, dir, "status", deskHelperID());
  helperReport r = deskHelperBuild(c, dir, st);
  if (asJSON) {
    (void)c.stdout_->write(base::jsonEncode(r.json(), false, false) + "\n");
    return {};
  }
  std::string out;
  if (st) {
    out += fmt::format("Vexmoor Desktop {} (pid {}); its vxm built {}\n", st->Version, st->Pid,
                       deskBuiltWords(r.appVxmBuilt));
    if (st->Helper)
      out += fmt::format("helper link: pid {}, vxm built {}, since {} ({}): {}\n", st->ShimPid,
                         deskBuiltWords(st->ShimBuilt), deskWhen(st->ShimSince),
                         st->ShimMine ? "started by this app" : "handed over by a live swap from the app before",
                         r.shimOlder ? "OLDER than the app" : "current");
    else out += "helper link: none running (it starts when the Agents page or a tab needs it)\n";
  } else {
    out +=
        "Vexmoor Desktop: did not answer (not running, or a build from before Restart helper: quit and reopen it "
        "once)\n";
  }
  if (r.keeper) {
    out += fmt::format("session keeper: pid {}, vxm built {}, this code since {}", r.keeper->Pid,
                       deskBuiltWords(r.keeper->Built), deskWhen(r.keeper->Started));
    // An update by exec keeps the process and its start time but begins a new "this code since".
    // The minute of slack hides the normal gap at startup: started at 1000, the note appears for
    // code since 1061 but not since 1060.
    if (r.keeperStarted > 0 && r.keeperStarted < r.keeper->Started - 60)
      out += fmt::format(" (the process since {}: each update hands it the new vxm by exec, same pid)",
                         deskWhen(r.keeperStarted));
    out += fmt::format(": {}\n", r.keeperOlder ? "OLDER than the app" : "current");
  } else if (st && st->KeeperOld) {
    out += "session keeper: a vxm from before 0.1.0 (it writes no build): OLDER than the app\n";
  } else {
    out += "session keeper: none running\n";
  }
  if (st) {
    out += fmt::format("live tabs: {}; commands a chat runs on this computer now: {}\n", st->Live, st->RunningCmds);
    // restartEnds also covers a helper that does not answer, so the "just runs" promise is made
    // only when the app reported that nothing ends.
    if (!r.restartEnds.empty())
      out += fmt::format("a restart now: ends {}; `vxm desk helper restart` asks the person on this screen first\n",
                         r.restartEnds);
    else out += "a restart now: ends nothing (the keeper keeps every tab); `vxm desk helper restart` just runs\n";
    if (st->Asking) out += "a Restart helper sheet is on the screen now, waiting for the person\n";
  }
  for (const auto& l : deskUpdWaitLines(r.updateWait)) out += l + "\n";
  if (r.lastRestart)
    out += fmt::format("last restart ({}, {}): {}: {}\n", r.lastRestart->Src, deskWhen(r.lastRestart->At),
                       r.lastRestart->Phase, r.lastRestart->Line);
  (void)c.stdout_->write(out);
  return {};
}

// Asks the app to restart its helper, then follows helper-restart.json until a final phase or the
// deadline. The exit code tells the outcomes apart: 0 restarted, 2 declined, 3 still open, and an
// ordinary error for the rest.
base::Error deskHelperRestart(client& c, const base::Context& ctx, const std::string& dir, bool asJSON, int64_t waitS) {
  // Text mode only: with --json the standard output must stay a single JSON value.
  if (!asJSON) {
    auto [w, ok] = readUpdWait(deskKeeperSock(c));
    if (ok && w.N > 0)
      (void)c.stdout_->write(
          w.Line +
          ": this restart leaves them running (only the person's Restart anyway on this computer's screen ends "
          "them)\n");
  }
  std::string id = deskHelperID();
  auto st = deskHelperAsk(ctx, dir, "restart", id);
  if (!st)
    return base::newError(
        "vxm desk helper: Vexmoor Desktop did not answer (not running, or a build from before Restart helper: quit and "
        "reopen it once)");
  // The clock starts after the app took the request, so the up to eight seconds spent there are
  // not part of --wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(waitS);
  std::optional<helperJob> last;
  std::string printed;
  for (;;) {
    // The file keeps the result of the last restart, so without the id check an old "restarted"
    // would end the wait at once.
    if (auto j = deskHelperRead(dir, "helper-restart.json"); j && msgStr(*j, "req") == id) {
      last = jobFrom(*j);
      std::string shown = last->Phase + ": " + last->Line;
      // The file is read about five times a second; a line is printed only when phase or text
      // changed.
      if (!asJSON && shown != printed) {
        (void)c.stdout_->write(shown + "\n");
        printed = shown;
      }
      if (last->Phase == "declined" || last->Phase == "error") break;
      // The restart may be reported before the new helper's pid is known. The loop then goes on
      // for a little while so the result can include it: with At at 100 and no pid, it still waits
      // at 106 and stops at 107.
      if (last->Phase == "restarted" && (last->NewShimPid > 0 || unixNow() - last->At > 6)) break;
    }
    // Tested after the read, so even --wait 0 looks at the file once.
    if (std::chrono::steady_clock::now() >= end) break;
    if (base::sleepContext(ctx, std::chrono::milliseconds(200))) return ctx.err();
  }
  // Without any progress seen, an empty job is printed, so a script still gets all the keys.
  if (asJSON) (void)c.stdout_->write(base::jsonEncode((last ? *last : helperJob{}).json(), false, false) + "\n");
  std::string phase = last ? last->Phase : "";
  std::string waited = base::durationText(std::chrono::seconds(waitS));
  if (phase == "restarted") return {};
  if (phase == "declined") {
    (void)c.stderr_->write("vxm desk helper: declined on this computer's screen; nothing was restarted\n");
    return base::makeError<exitError>(2);
  }
  // The question is still open on the screen, so this is neither a refusal nor a failure and gets
  // its own exit code.
  if (phase == "asked" || phase == "waiting") {
    (void)c.stderr_->write(fmt::format(
        "vxm desk helper: {}, no answer after {}; `vxm desk helper status` shows the outcome later\n", phase, waited));
    return base::makeError<exitError>(3);
  }
  if (phase == "error") return base::newError("vxm desk helper: " + last->Line);
  // Reached when no progress came at all, or when the phase is one not handled above.
  return base::newError("vxm desk helper: no answer from Vexmoor Desktop after " + waited);
}

}  // namespace

// Checks the whole command line before it touches the data folder, so a mistyped option sends no
// request to the app.
base::Error deskHelperCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    (void)c.stdout_->write(kHelperUsage);
    return {};
  }
  const std::string word = args[0];
  if (word != "status" && word != "restart") return base::newError(std::string("usage:\n") + kHelperUsage);
  bool asJSON = false;
  int64_t waitS = 120;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--json") {
      asJSON = true;
    } else if (args[i] == "--wait") {
      if (i + 1 >= args.size()) continue;
      const std::string& v = args[++i];
      // Digits only rules out a minus sign, and at most nine of them keep stoll within its range.
      if (!base::allDigits(v) || v.size() > 9) return base::newError("vxm desk helper: --wait wants seconds");
      waitS = std::stoll(v);
    } else {
      return base::newError("vxm desk helper: unknown argument " + base::quote(args[i]));
    }
  }
  // An empty result means this system has no such folder; going on would build paths like
  // "/helper.req" at the root.
  std::string dir = deskDataDir();
  if (dir.empty())
    return base::newError("vxm desk helper: Vexmoor Desktop has no data folder on this system (Mac and Windows only)");
  if (word == "status") return deskHelperStatus(c, ctx, dir, asJSON);
  return deskHelperRestart(c, ctx, dir, asJSON, waitS);
}

}  // namespace vxm
