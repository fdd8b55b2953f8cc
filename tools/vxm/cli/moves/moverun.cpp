// The source's side of a move: the "xd-move" service that starts a job or attaches a stream to
// one, the job's run (stop and export, hand-over, commit or roll back), and the two-phase
// hand-over to the target, where nothing after "go" ever rolls back: the session must run on
// exactly one device.
#include <condition_variable>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "agents/sessrow.h"
#include "agents/setup.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/broker.h"
#include "core/safetext.h"
#include "moves/lift.h"
#include "moves/movejob.h"
#include "moves/moves.h"
#include "moves_internal.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "remote/remote.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// Runs the source's half of a move. serveXDMove finds the job for an id or makes one, starts
// xdMoveRun as a task and then just copies the job's lines to its client, so a client that leaves
// ends nothing. xdMoveRun stops and exports the session; xdMoveFrom sends it, then commits or
// rolls back. A send may be repeated until the target reports the session placed; after that only
// the question whether it started is repeated. Errors carry the choice: errMoveFinal is the
// target's clear no, errMoveUnsure keeps the session stopped here, and plain ones are tried again
// for a while.
const char kOff[] = "agent sessions across devices are off on this device; turn them on with `vxm xd on`";
const char kShare[] = "this share does not allow that";
const char kNoSuchMove[] =
    "no such move on this computer (it may have restarted); see where the session is with vxm xd ls";
constexpr auto kStreamWrite = 30s;
constexpr auto kBeatEvery = 1000ms;
constexpr auto kDialLimit = 30s, kGoLimit = 15s, kGoRead = 30s;
constexpr int64_t kCountEvery = 4194304;

int64_t unixSecs() { return static_cast<int64_t>(std::time(nullptr)); }

// A channel that is closed once no byte moved for the stall time: every read and write first
// restarts the timer, so a target that stops reading or writing never holds the move.
class stallConn final : public base::Reader, public base::Writer {
 public:
  // The thread starts as the last member, once the lock, the condition and the deadline that it
  // uses are ready.
  stallConn(noiseConn& c, std::chrono::milliseconds limit)
      : c_(c), limit_(limit), until_(base::Clock::now() + limit), t_([this](std::stop_token st) { watch(st); }) {}
  ~stallConn() override {
    // Gets the thread out of its wait; the jthread's destructor then joins it while the other
    // members still exist.
    t_.request_stop();
    cv_.notify_all();
  }
  base::Result<size_t> read(std::span<char> buf) override {
    touch();
    return c_.read(buf);
  }
  base::Error write(std::string_view data) override {
    touch();
    return c_.write(data);
  }

 private:
  // Moves the deadline and wakes no one: the thread sees the new value when its old wait runs out,
  // and waits again. With a limit of 60 s, say, and a last touch at second 50, it wakes at 60,
  // finds 110 and closes the channel then.
  void touch() {
    std::lock_guard lk(mu_);
    until_ = base::Clock::now() + limit_;
  }
  void watch(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      auto until = until_;
      if (base::Clock::now() >= until) {
        // Closing happens without the lock, so a read or write that calls touch meanwhile is not
        // held up by it.
        lk.unlock();
        (void)c_.Close();
        return;
      }
      cv_.wait_until(lk, st, until, [&] { return until_ != until; });
    }
  }

  noiseConn& c_;
  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  base::Clock::time_point until_;
  std::jthread t_;  // last: it ends before what it uses
};

// Counts the bytes written, calling `step` at each 4 MiB boundary crossed.
class countWriter final : public base::Writer {
 public:
  countWriter(base::Writer& w, std::function<void(int64_t)> step) : w_(w), step_(std::move(step)) {}
  base::Error write(std::string_view data) override {
    if (auto err = w_.write(data)) return err;
    // The quotients differ when a boundary was crossed: from 4194000, a write of 1000 bytes gives
    // 4195000, and 0 becomes 1. A write over several boundaries makes one call, with the new
    // total. Bytes of a failed write are not counted.
    int64_t before = n, after = n + static_cast<int64_t>(data.size());
    if (before / kCountEvery != after / kCountEvery) step_(after);
    n = after;
    return {};
  }
  int64_t n = 0;

 private:
  base::Writer& w_;
  std::function<void(int64_t)> step_;
};

// The session's facts when the job is made, so a restart before anything left can start a
// broker session that ran, and the failure line can say where it runs.
nlohmann::ordered_json sessFacts(rcDaemon& d, const rcRequest& req) {
  nlohmann::ordered_json o;
  // An id that starts with "t" gives null facts, as xdMoveRecover brings such a session back by
  // its id alone. With no id the facts come from the request's meta, limited to four text members.
  if (!req.id.empty() && !base::hasPrefix(req.id, "t")) {
    auto s = d.broker ? d.broker->get(req.id) : nullptr;
    if (!s || !s->agent) return nullptr;
    bool running;
    {
      std::lock_guard lk(s->mu);
      running = !s->exited;
    }
    o["provider"] = s->agent->Provider;
    o["sid"] = s->agent->Sid;
    o["cwd"] = s->cwd;
    o["model"] = s->agent->Model;
    o["mode"] = s->agent->Mode;
    o["cfg"] = s->agent->Cfg;
    o["title"] = s->title;
    o["running"] = running;
    return o;
  }
  if (req.id.empty() && req.meta.is_object()) {
    for (const char* k : {"provider", "sid", "cwd", "cfg"})
      if (auto it = req.meta.find(k); it != req.meta.end() && it->is_string()) o[k] = it->get<std::string>();
    return o.empty() ? nlohmann::ordered_json() : o;
  }
  return nullptr;
}

// The record is written with the phase "stop" before the run task exists, so a connector that ends
// while it stops the session finds the job at its next start and can start the session again.
xdMoveJobPtr newSavedMove(rcDaemon& d, const groupDevice& dev, const groupDevice& to, const rcRequest& req) {
  auto job = std::make_shared<xdMoveJob>();
  int64_t now = unixSecs();
  job->at = now;
  xdMoveRec rec;
  rec.job = req.job;
  rec.phase = "stop";
  rec.peer = dev.ID;
  rec.to = to.ID;
  rec.toName = to.Name;
  rec.origin = req.origin;
  rec.reqID = req.id;
  rec.sess = sessFacts(d, req);
  rec.at = rec.started = now;
  job->rec = std::move(rec);
  std::string dir = d.r->dir + "/moves";
  // If the folder cannot be made, the path stays empty: the job runs in memory alone, and a
  // restart will not know of it.
  if (!plat::makeFolders(dir, 0700)) job->path = dir + "/" + req.job + ".json";
  std::lock_guard lk(job->mu);
  job->saveLocked();
  return job;
}

// Drops finished jobs whose last line is older than the keep time (with their files). Called
// with the jobs' lock held; takes each job's own lock in turn.
void dropOldJobs() {
  int64_t now = unixSecs();
  auto& jobs = xdMoveJobs();
  for (auto it = jobs.begin(); it != jobs.end();) {
    bool old;
    std::string path;
    {
      // This lock must be released before the erase below, which may destroy the job and its
      // mutex. A client still streaming holds the job through its own shared pointer.
      std::lock_guard lk(it->second->mu);
      old = it->second->done && now - it->second->at > kXdMoveKeepSecs;
      path = it->second->path;
    }
    if (!old) {
      ++it;
      continue;
    }
    if (!path.empty()) (void)plat::removeFile(path);
    it = jobs.erase(it);
  }
}

std::string sidOf(const nlohmann::ordered_json& facts) {
  if (!facts.is_object()) return {};
  auto it = facts.find("sid");
  return it != facts.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ownID(rcDaemon& d) { return d.r->keys ? d.r->keys->id() : d.r->st().Device; }

// Writes the job's lines to one client from the first, then each new one as it comes (with a
// beat each second of silence when asked), until the final line, a failed write or the
// connector's end. The job never waits for it.
void streamJob(rcDaemon& d, noiseConn& conn, xdMoveJob& job, bool beat) {
  auto put = [&](const std::string& line) {
    // Each line gets a new deadline, so the limit is on one slow write and not on the length of
    // the stream.
    conn.raw->setDeadline(base::Clock::now() + kStreamWrite);
    return conn.write(line + "\n");
  };
  const std::string beatLine = R"({"beat":true})";
  if (beat && put(beatLine)) return;
  size_t next = 0;
  for (;;) {
    // The lines and the signal come from one snapshot. A line added right after it closes this
    // very signal, so the wait below returns at once and nothing is missed.
    auto got = job.from(next);
    for (const auto& l : got.lines) {
      if (put(l)) return;
      next++;
    }
    if (got.done) return;
    for (;;) {
      if (d.ctx.done()) return;
      // The wait is cut into seconds so the connector's end is seen without a wake of its own.
      if (got.wake->waitFor(kBeatEvery)) break;
      if (d.ctx.done()) return;
      if (beat) {
        if (put(beatLine)) return;
        // Goes back for a new snapshot after the beat. Without beats the inner loop keeps waiting
        // on the same signal.
        break;
      }
    }
  }
}

// ---- the hand-over

base::Error finalErr(const std::string& text) {
  // Marks an answer in which the target itself said no. The retry loops stop at this type and
  // return the inner error, upon which xdMoveFrom rolls back.
  return base::makeError<errMoveFinal>(base::newError(text.empty() ? "the move failed there" : text));
}

// Cleans each text that came from the target before it reaches the job's lines. A result that does
// not parse becomes an empty one and not an error, because the target has already said ok.
rcLiftResult cleanResult(const nlohmann::json& v) {
  rcLiftResult r;
  if (auto p = rcLiftResult::parse(v)) r = *p;
  for (std::string* s : {&r.id, &r.sid, &r.provider, &r.cwd, &r.kind}) *s = rcClean(*s);
  for (auto& n : r.notes) n = rcClean(n);
  if (r.kind.empty()) r.kind = "agent";
  return r;
}

struct sendTry {
  bool through = false;
  base::Result<rcLiftResult> res = std::unexpected(base::Error());
};

sendTry xdMoveSendOnce(rcDaemon& d, const xdExport& ex, const groupDevice& to, const std::string& origin, bool& placed,
                       xdMoveJob& job, const xdEmitter& em) {
  sendTry out;
  auto fail = [&](base::Error err) {
    out.res = std::unexpected(std::move(err));
    return out;
  };
  std::unique_ptr<noiseConn> conn;
  {
    auto [dctx, cancel] = base::withTimeout(d.ctx, kDialLimit);
    auto c = d.r->dial(dctx, to);
    cancel();
    if (!c) return fail(c.error());
    conn = std::move(*c);
  }
  // Closes the channel on each way out. It is declared before the stallConn, so the timer thread
  // has ended by the time this runs.
  struct closer {
    noiseConn& c;
    ~closer() { (void)c.Close(); }
  } closed{*conn};
  stallConn sc(*conn, xdMoveTimers().stall);

  rcRequest req;
  req.svc = "lift-import";
  req.origin = origin;
  req.meta = nlohmann::json::parse(base::jsonEncode(ex.man.json()));
  if (auto err = writeJSONLine(sc, req.json())) return fail(base::errorf("closed the connection: {}", err));
  nlohmann::json line;
  if (auto err = readJSONLine(sc, line, kReplyLineMax)) return fail(base::errorf("closed the connection: {}", err));
  auto reply = rcReply::parse(line);
  if (!reply) return fail(base::errorf("closed the connection: {}", reply.error()));
  // A refusal of the request is final, while the failures above it are plain errors that
  // xdMoveSend tries again.
  if (!reply->ok) return fail(finalErr(rcClean(reply->error)));

  countWriter cw(sc, [&](int64_t total) { em.step("send", "run", "", total); });
  if (auto err = ex.frames(cw)) return fail(base::errorf("stopped taking it: {}", err));
  em.step("send", "done", "", cw.n);
  // Set once all frames are written: if the answer is then lost, xdMoveSend goes by
  // sendWindowThrough for its retries.
  out.through = true;

  for (;;) {
    auto h = xdHandRead(sc);
    if (!h) return fail(base::errorf("closed the connection: {}", h.error()));
    if (h->progress) {
      // Only the steps of the target's half are passed on; a name of its own is not.
      if (h->step == "place" || h->step == "transcript" || h->step == "resume")
        em.step(h->step, "done", rcClean(h->text), 0);
      continue;
    }
    if (h->placed) {
      em.step("resume", "run", "starting it on " + to.Name, 0);
      // The order matters: `placed` is set and "went" is saved before "go" is written. From the
      // moment "go" may have left, the target may be running the session. If the phase were saved
      // afterwards, a restart in between would find "send" and would send again or roll back, and
      // the session could run on both devices.
      placed = true;
      job.phase("went", nullptr);
      if (auto err = writeJSONLine(sc, nlohmann::ordered_json{{"go", true}})) return fail(err);
      continue;
    }
    // An ok with no placed line before it ends the move without a "go", and "resume" is then not
    // reported as done.
    if (h->ok) {
      rcLiftResult r = cleanResult(h->result);
      if (placed) em.step("resume", "done", r.id, 0);
      out.res = r;
      return out;
    }
    // A line that is none of the above is a refusal, also after "go": the target has answered that
    // the start failed, so this is not the unsure case.
    return fail(finalErr(rcClean(h->error)));
  }
}

base::Result<rcLiftResult> xdMoveGoOnce(rcDaemon& d, const groupDevice& to, const std::string& jobID,
                                        const std::string& sid) {
  // One limit covers both opening the service and asking for the session list; reading the answer
  // has a deadline of its own.
  auto [gctx, cancel] = base::withTimeout(d.ctx, kGoLimit);
  struct canceller {
    base::CancelFunc& c;
    ~canceller() { c(); }
  } cancelled{cancel};
  rcRequest req;
  req.svc = "xd-move-go";
  req.job = jobID;
  rcReply reply;
  auto conn = d.r->openService(gctx, to, req, &reply);
  if (!conn) {
    // Without a refusal text the target has not answered, so this is a plain error and
    // xdMoveGoAgain asks again.
    if (reply.ok || reply.error.empty()) return std::unexpected(conn.error());
    // It refused (it may have restarted and forgotten the move): its session list says
    // whether the session runs there.
    rcRequest list;
    list.svc = "sessions";
    nlohmann::json rows;
    // Failing to get the list is a plain error too: the refusal by itself does not show that the
    // session is not running there.
    if (auto err = d.r->callService(gctx, to, rows, list)) return std::unexpected(err);
    if (rows.is_object() && rows.contains("sessions"))
      for (const auto& row : rcSessionRows(rows["sessions"], 100000)) {
        if (row.Sid != sid || row.State != "running") continue;
        // An adopted row is a transcript that was written lately, not a program: the copy the
        // move placed there reads as running for a while whether or not anything started.
        if (row.Host == "adopted" || row.ReadOnly || base::hasPrefix(row.ID, "a:")) continue;
        if (row.Agent.is_object() && rcRowText(row.Agent, "state") == "moved") continue;
        rcLiftResult r;
        r.kind = "agent";
        r.id = rcClean(row.ID);
        r.sid = sid;
        r.provider = rcClean(row.Provider);
        r.cwd = rcClean(row.Cwd);
        return r;
      }
    // No row in the list shows the session running there, so the refusal stands as final and the
    // source may start it again.
    return std::unexpected(finalErr(reply.error));
  }
  (*conn)->raw->setDeadline(base::Clock::now() + kGoRead);
  auto h = xdHandRead(**conn);
  (void)(*conn)->Close();
  if (!h) return std::unexpected(base::errorf("closed the connection: {}", h.error()));
  if (!h->ok) return std::unexpected(finalErr(rcClean(h->error)));
  return cleanResult(h->result);
}

// Asks until the target answers or the time is up. The waits are 0.5, 1, 2 and 4 s and then 5 s
// each, so with instant failures it asks at about 0.5, 1.5, 3.5, 7.5 and 12.5 s. `why` is the
// failure that led here and is shown in the first message.
base::Result<rcLiftResult> xdMoveGoAgain(rcDaemon& d, const groupDevice& to, const std::string& jobID,
                                         const std::string& sid, const base::Error& why, const xdEmitter& em) {
  auto start = base::Clock::now();
  std::optional<base::Clock::time_point> said;
  auto wait = std::chrono::milliseconds(500);
  base::Error last = why;
  std::string here = osHostname();
  for (;;) {
    // Speaks at the start and then at most once in 10 s, so the job's saved lines do not grow with
    // each try.
    if (!said || base::Clock::now() - *said >= 10s) {
      em.step("resume", "run",
              fmt::format("{} has it and was told to start it, and has not answered ({}); asking again. It runs "
                          "there or here, never both",
                          to.Name, rcClean(last.text())),
              0);
      said = base::Clock::now();
    }
    (void)d.ctx.waitFor(wait);
    auto r = xdMoveGoOnce(d, to, jobID, sid);
    if (r) {
      em.step("resume", "done", r->id, 0);
      return r;
    }
    if (auto f = base::as<errMoveFinal>(r.error())) return std::unexpected(f->inner());
    last = r.error();
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start);
    // Checked after a question, so at least one is asked even when the connector is ending. The
    // errMoveUnsure makes xdMoveFrom leave the session stopped here, since it may be running
    // there.
    if (since >= xdMoveTimers().goAgain || d.ctx.done())
      return std::unexpected(base::makeError<errMoveUnsure>(base::newError(fmt::format(
          "{} did not say in {} whether it started the session ({}). It has the session's files and was told to "
          "start it, so it stays stopped on {}: see where it runs with vxm xd ls",
          to.Name, xdShortDur(since), rcClean(last.text()), here))));
    wait = std::min<std::chrono::milliseconds>(wait * 2, 5s);
  }
}

base::Result<rcLiftResult> xdMoveSend(rcDaemon& d, const xdExport& ex, const groupDevice& to, const std::string& origin,
                                      const std::string& jobID, xdMoveJob& job, const xdEmitter& em) {
  // Both outlast a single try. Once `placed` is set there is no further send, and once `through`
  // is set the window for retries stays the other one, even if a later try fails at the dial.
  bool placed = false, through = false;
  std::optional<base::Clock::time_point> first;
  auto wait = std::chrono::milliseconds(500);
  for (int tries = 1;; tries++) {
    sendTry t = xdMoveSendOnce(d, ex, to, origin, placed, job, em);
    if (t.res) return t.res;
    base::Error err = t.res.error();
    if (t.through) through = true;
    if (auto f = base::as<errMoveFinal>(err)) return std::unexpected(f->inner());
    if (placed) return xdMoveGoAgain(d, to, jobID, ex.info.Sid, err, em);
    // The window starts at the first failure and not at the first send, so a long transfer that
    // breaks near its end still gets its retries.
    if (!first) first = base::Clock::now();
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - *first);
    auto window = through ? xdMoveTimers().sendWindowThrough : xdMoveTimers().sendWindow;
    if (since >= window || d.ctx.done())
      return std::unexpected(base::errorf("{}: {} (tried {} times in {})", to.Name, err, tries, xdShortDur(since)));
    em.step("send", "run", fmt::format("{} did not answer ({}); trying again", to.Name, rcClean(err.text())), 0);
    (void)d.ctx.waitFor(wait);
    wait = std::min<std::chrono::milliseconds>(wait * 2, 2s);
  }
}

// The run task of a new job.
void xdMoveRun(rcDaemon& d, const xdMoveJobPtr& job, const groupDevice& dev, const groupDevice& to,
               const rcRequest& req) {
  xdEmitter em = job->emitter(to.Name, "");
  std::string here = osHostname();
  em.step("stop", "run", "stopping it on " + here, 0);
  rcRequest exReq = req;
  exReq.svc = "lift-export";
  auto ex = xdExportPrepare(d, dev, exReq);
  // A failed preparation has already started again whatever it had stopped.
  if (!ex) return em.fail(base::errorf("{}; the session runs on {} again", ex.error(), here));
  // The move id goes along with the session, and xdMoveGoOnce later names the same id when it asks
  // about the start. These three are set before rec() is taken, so that a send resumed after a
  // restart carries them too.
  ex->man.move = req.job;
  ex->man.no_start = req.no_start;
  ex->man.two_phase = true;
  auto rec = ex->rec();
  // Phase and export are saved in one step: a record in "send" thus has what recovery needs to
  // send again or to undo.
  job->phase("send", &rec);
  em.step("stop", "done", "stopped on " + here, 0);
  em.step("snapshot", "done", "work tree " + ex->info.Tree.substr(0, 10), 0);
  em.step("send", "run", "", 0);
  xdMoveFrom(d, job, dev, *ex, to, req.origin, req.job, false, {}, em);
}

}  // namespace

// The caller holds xdMoveMu; each job's own lock is taken in turn. The session id comes from the
// facts saved at the start, or from the export's info where those had none. Two empty ids never
// count as a match, and finished jobs are passed over.
std::string xdMoveUnderWayLocked(const std::string& reqID, const std::string& sid) {
  for (const auto& [id, job] : xdMoveJobs()) {
    std::lock_guard lk(job->mu);
    if (job->done || !job->rec) continue;
    const xdMoveRec& rec = *job->rec;
    std::string theirs = sidOf(rec.sess);
    if (theirs.empty() && rec.exp.is_object() && rec.exp.contains("info")) theirs = sidOf(rec.exp["info"]);
    bool same = (!sid.empty() && theirs == sid) || (!reqID.empty() && rec.reqID == reqID);
    if (!same) continue;
    return fmt::format("a move of this session to {} is already under way (job {}); see where it runs with vxm xd ls",
                       rcClean(rec.toName), id);
  }
  return {};
}

std::string xdMoveUnderWay(const std::string& reqID, const std::string& sid) {
  std::lock_guard lk(xdMoveMu());
  return xdMoveUnderWayLocked(reqID, sid);
}

std::map<std::string, xdMoveJobPtr>& xdMoveJobs() {
  static std::map<std::string, xdMoveJobPtr> jobs;
  return jobs;
}

// The tasks hang on a background context and not on a client's request, so a move goes on when its
// client leaves; xdMoveStop waits for them.
base::TaskGroup& xdMoveTasks() {
  static base::TaskGroup tasks{base::Context::background()};
  return tasks;
}

void xdMoveFrom(rcDaemon& d, const xdMoveJobPtr& job, const groupDevice& dev, xdExport& ex, const groupDevice& to,
                const std::string& origin, const std::string& jobID, bool again, const base::Error& earlier,
                const xdEmitter& em) {
  rcRequest as;
  as.svc = "xd-move";
  as.origin = origin;
  auto end = d.begin(dev, "move " + ex.info.Provider + " " + ex.info.Sid + " to " + to.Name, true, as);
  xdExportEnder ended{ex, end};
  // `again` is for a job recovered in "went": it skips the send and goes straight to asking, with
  // `earlier` as the reason shown.
  auto res =
      again ? xdMoveGoAgain(d, to, jobID, ex.info.Sid, earlier, em) : xdMoveSend(d, ex, to, origin, jobID, *job, em);
  if (!res) {
    // When unsure, the session is committed as if it had moved, though the job ends as failed: it
    // may be running on the target, so it must not start here.
    if (base::as<errMoveUnsure>(res.error())) {
      xdExportCommit(d, dev, ex, to.Name);
      em.fail(res.error());
      return;
    }
    // The rollback comes before the line that says the session runs here again.
    xdExportRollback(d, dev, ex);
    em.fail(base::errorf("{}; the session runs on {} again", res.error(), osHostname()));
    return;
  }
  xdExportCommit(d, dev, ex, to.Name);
  // This step has to come before the final line, after which the job drops whatever is added.
  em.step("commit", "done", "running on " + to.Name, 0);
  nlohmann::ordered_json o;
  o["done"] = true;
  o["ok"] = true;
  o["result"] = res->json();
  if (res->notes.empty()) {
    o["notes"] = nullptr;
  } else {
    o["notes"] = nlohmann::ordered_json::array();
    for (const auto& n : res->notes) o["notes"].push_back(n);
  }
  o["to"] = to.Name;
  job->add(o, true);
}

void serveXDMove(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  if (auto err = d.checkAgent(req)) return (void)reply(err);
  if (!xdEnabled()) return (void)reply(base::newError(kOff));
  if (!dev.Grant.empty()) return (void)reply(base::newError(kShare));
  if (!validMoveID(req.job)) return (void)reply(base::newError("bad move id"));
  xdMoveJobPtr job;
  {
    std::lock_guard lk(xdMoveMu());
    if (auto it = xdMoveJobs().find(req.job); it != xdMoveJobs().end()) job = it->second;
  }
  if (!job) {
    // A request with an id alone wants to join a move and not to start one, so an unknown id ends
    // here.
    if (req.id.empty() && req.meta.is_null()) return (void)reply(base::newError(kNoSuchMove));
    if (base::hasPrefix(req.id, "a:"))
      return (void)reply(base::newError(
          "this session runs in a terminal Vexmoor did not start: text can be sent to it (vxm xd send), but keys, "
          "answers to its prompts, stop and its terminal stay in that terminal"));
    if (!xdIsAgentLift(d, req)) return (void)reply(base::newError("only an agent session moves this way"));
    group g = d.r->grp();
    auto it = g.Devices.find(req.to);
    if (it == g.Devices.end() || it->second.Revoked) return (void)reply(base::newError("no such device in this group"));
    const groupDevice to = it->second;
    if (to.ID == ownID(d)) return (void)reply(base::newError("it is on " + to.Name + " already"));
    std::string sid = sidOf(sessFacts(d, req));
    // The lock was free during the checks, so the id is looked up again: another request may have
    // made the job meanwhile, and this one then joins it. Search, check for a busy session and
    // insert share one hold of the lock, so two requests cannot both start a move of one session.
    std::unique_lock lk(xdMoveMu());
    dropOldJobs();
    std::string busy;
    if (auto found = xdMoveJobs().find(req.job); found != xdMoveJobs().end()) {
      job = found->second;
    } else if (busy = xdMoveUnderWayLocked(req.id, sid); !busy.empty()) {
      // A second move of one session (a person who pressed Ctrl-C and tried again) would run
      // it on two devices: the first job goes on by itself.
      lk.unlock();
      return (void)reply(base::newError(busy));
    } else {
      job = newSavedMove(d, dev, to, req);
      xdMoveJobs()[req.job] = job;
      rcRequest run = req;
      if (!xdMoveTasks().go([&d, job, dev, to, run](const base::Context&) { xdMoveRun(d, job, dev, to, run); }))
        job->emitter(to.Name, "").fail(base::newError("the connector is stopping"));
    }
  }
  if (!reply({})) return;
  streamJob(d, conn, *job, req.beat);
}

}  // namespace vxm
