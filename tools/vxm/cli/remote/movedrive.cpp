// The client end of a move: the job runs on the source by itself, and this only follows its
// lines, attaching again whenever the stream is lost, so the person's client may go away at any
// moment without harm to the move.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agents/sessrow.h"
#include "base/crypto.h"
#include "base/hedged.h"
#include "base/text.h"
#include "core/safetext.h"
#include "remote/lift.h"
#include "remote/remote.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMoveLineMax = 1048576;

// Ends a stream that has gone quiet: once armed, it closes the stream when it is not restarted
// within its time. It only marks and closes; the blocked read then returns.
class quietTimer {
 public:
  quietTimer(std::chrono::steady_clock::duration every, std::function<void()> close)
      : every_(every), close_(std::move(close)) {}
  ~quietTimer() { stop(); }

  void restart() {
    std::lock_guard lk(mu_);
    due_ = base::Clock::now() + every_;
    if (!th_.joinable() && !ended_) th_ = std::thread([this] { run(); });
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    if (th_.joinable()) th_.join();
  }
  bool fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!ended_) {
      if (base::Clock::now() >= due_) {
        fired_ = true;
        lk.unlock();
        close_();
        return;
      }
      cv_.wait_until(lk, due_);
    }
  }

  std::chrono::steady_clock::duration every_;
  std::function<void()> close_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Clock::time_point due_{};
  bool ended_ = false, fired_ = false;
  std::thread th_;
};

}  // namespace

xdMoveLine xdMoveLine::parse(const nlohmann::json& v) {
  xdMoveLine l;
  if (!v.is_object()) return l;
  l.beat = rcRowFlag(v, "beat");
  l.done = rcRowFlag(v, "done");
  l.ok = rcRowFlag(v, "ok");
  l.error = rcClean(rcRowText(v, "error"));
  if (auto it = v.find("step"); it != v.end() && it->is_object()) {
    xdStep s;
    if (std::string t = rcRowText(*it, "t"); !t.empty()) s.t = rcClean(t);
    s.step = rcClean(rcRowText(*it, "step"));
    s.n = rcRowInt(*it, "n");
    if (it->contains("of")) s.of = rcRowInt(*it, "of");
    s.state = rcClean(rcRowText(*it, "state"));
    s.to = rcClean(rcRowText(*it, "to"));
    s.text = rcClean(rcRowText(*it, "text"));
    s.bytes = rcRowInt(*it, "bytes");
    l.step = std::move(s);
  }
  if (l.done && l.ok) {
    if (auto it = v.find("result"); it != v.end() && !it->is_null()) {
      auto r = rcLiftResult::parse(*it);
      if (r) l.result = std::move(*r);
      else l.bad = r.error();
    }
    for (auto& n : l.result.notes) n = rcClean(n);
    if (auto it = v.find("notes"); it != v.end() && it->is_array())
      for (const auto& n : *it)
        if (n.is_string()) l.notes.push_back(rcClean(n.get<std::string>()));
  }
  return l;
}

xdMoveOutcome xdMoveWatchOnce(base::Reader& in, const std::function<void()>& close, xdMoveWatch& w,
                              const std::function<void(const xdStep&)>& step,
                              std::chrono::steady_clock::duration quiet) {
  quietTimer timer(quiet, close);
  if (w.beatsSeen) timer.restart();
  xdMoveOutcome out;
  int64_t count = 0;
  for (;;) {
    nlohmann::json v;
    if (base::Error err = readJSONLine(in, v, kMoveLineMax)) {
      timer.stop();
      out.err = timer.fired() ? base::errorf("no word from the source in {} (the connection went quiet)",
                                             base::durationText(quiet))
                              : base::newError(rcClean(err.text()));
      return out;
    }
    w.lastHeard = base::Clock::now();
    xdMoveLine l = xdMoveLine::parse(v);
    if (l.beat) w.beatsSeen = true;
    if (w.beatsSeen) timer.restart();
    if (l.beat) continue;
    // Every attach replays the job from its first line: what an earlier attach handled is not
    // reported twice.
    if (++count <= w.linesSeen) continue;
    w.linesSeen = count;
    if (l.done) {
      timer.stop();
      out.final = true;
      if (!l.ok) {
        out.err = base::newError(l.error.empty() ? "the move failed on the source" : l.error);
      } else if (l.bad) {
        out.err = base::errorf("the move ended, but its result does not read: {}", l.bad);
      } else {
        out.result = std::move(l.result);
        out.notes = std::move(l.notes);
      }
      return out;
    }
    if (l.step && step) step(*l.step);
  }
}

std::string newMoveID() { return base::randomHex(16); }

base::Error rcLocal::xdMoveDrive(const base::Context& ctx, const groupDevice& from, const groupDevice& to, bool noStart,
                                 const std::function<void(const xdStep&)>& step, const rcRequest& exportReq,
                                 rcLiftResult& result, std::vector<std::string>& notes, const xdDriveTimes& timers) {
  rcRequest req = exportReq;
  req.svc = "xd-move";
  req.job = newMoveID();
  req.to = to.ID;
  req.no_start = noStart;
  req.beat = true;
  xdMoveWatch w;
  w.lastHeard = base::Clock::now();
  bool attached = false;
  auto wait = timers.firstWait;
  base::Error last;
  for (;;) {
    rcRequest ask = req;
    // A source that lost the job refuses a request without the session, instead of starting a
    // second move of it.
    if (attached) {
      ask.id.clear();
      ask.meta = nullptr;
    }
    rcReply reply;
    auto conn = openServiceHedged(ctx, from, w.lastHeard + timers.silence, ask, &reply);
    if (!conn && reply.answered) {
      if (!attached && reply.error.find("unknown service") != std::string::npos)
        return liftSessionX(ctx, from, to, false, noStart, nullptr, step, exportReq, notes, result);
      return base::newError(reply.error);
    }
    if (conn) {
      w.lastHeard = base::Clock::now();
      rcStreamPtr raw = (*conn)->raw;
      // The person's cancel ends the watch at once; the job on the source goes on.
      uint64_t hook = ctx.onDone([raw] { raw->close(); });
      xdMoveOutcome got = xdMoveWatchOnce(
          **conn, [raw] { raw->close(); }, w, step, timers.quiet);
      ctx.removeOnDone(hook);
      (void)(*conn)->Close();
      if (got.final) {
        if (got.err) return got.err;
        result = std::move(got.result);
        notes = std::move(got.notes);
        return {};
      }
      last = got.err;
      attached = true;
      wait = timers.firstWait;
    } else {
      last = conn.error();
    }
    if (base::Clock::now() - w.lastHeard > timers.silence || ctx.done()) {
      if (!last) last = ctx.done() ? ctx.err() : base::errNoAnswer;
      if (attached)
        return base::errorf(
            "lost touch with {} during the move ({}); it goes on there by itself: see where the session is with vxm xd "
            "ls",
            from.Name, last);
      return last;
    }
    (void)ctx.waitFor(wait);
    wait = std::min(wait * 2, timers.maxWait);
  }
}

}  // namespace vxm
