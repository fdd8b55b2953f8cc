// The chat's connection: dialling and greeting the box, the chat list, attaching, coming back
// after a drop, leaving, and the cancel that reaches the box when the command is interrupted.
#include <fmt/format.h>

#include "base/text.h"
#include "box/box.h"
#include "core/client.h"
#include "plat/fd.h"
#include "plat/fs.h"

namespace vxm {

using namespace std::chrono_literals;

// Stopping the watcher wakes it at once (its context ends), so leaving never waits for it.
chatConn::~chatConn() {
  if (stopWatcher_) stopWatcher_();
}

base::Error chatConn::dial() {
  auto d = helloDial(c, ctx, "vxm-cli");
  if (!d) return d.error();
  replay0 = steps = false;
  std::string ext = d->second.keys["ext"];
  size_t start = 0;
  while (start <= ext.size()) {
    size_t comma = ext.find(',', start);
    std::string name = ext.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name == "attach-replay0") replay0 = true;
    if (name == "steps") steps = true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  r = std::move(d->first);
  s = r->s();
  cur.store(s);
  broken = false;
  lastUse = c.now();
  return {};
}

base::Result<std::vector<session>> chatConn::listEvents(const eventHandler& h) {
  auto ok = r->request("LIST", {}, h, {});
  if (!ok) return std::unexpected(ok.error());
  long long n = 0;
  try {
    n = std::stoll(ok->keys["n"]);
  } catch (const std::exception&) {
    n = 0;
  }
  std::vector<session> out;
  for (long long i = 0; i < n; i++) {
    auto f = r->next();
    if (!f) return std::unexpected(base::makeError<connError>(f.error()));
    if (f->verb != "SESSION") continue;
    auto& k = f->keys;
    out.push_back(session{k["id"], k["state"], k["last"], k["name"], k["title"], k["turns"], k["created"]});
  }
  return out;
}

base::Error chatConn::attach(bool replay, const eventHandler& h) {
  std::vector<std::string> kv = {"id", id};
  if (!replay && replay0) kv.insert(kv.end(), {"replay", "0"});
  if (steps && (stepLines() != nullptr || !plat::getEnv("VXM_STEPS_LOG").empty() || wantSteps))
    kv.insert(kv.end(), {"steps", "1"});
  auto ok = r->request("ATTACH", {}, nullptr, kv);
  if (!ok) return ok.error();
  for (;;) {
    auto f = r->next();
    if (!f) return base::makeError<connError>(f.error());
    if (f->verb != "EVENT") continue;
    if (f->keys["kind"] == "replay-end") return {};
    if (h && (replay || replay0)) h(f->verb, f->keys, f->payload);
  }
}

base::Error chatConn::reconnectSeeing(const eventHandler& h) {
  if (s) s->Close();
  auto start = base::Clock::now();
  base::Clock::duration wait = 1s;
  bool noticed = false;
  base::Error last;
  for (;;) {
    base::Error e = dial();
    if (!e) {
      e = attach(false, h);
      if (e) {
        s->Close();
        if (!base::as<connError>(e)) return e;
      }
    }
    if (!e) {
      if (noticed) (void)c.stderr_->write(fmt::format("vxm: reconnected to session {}\n", id));
      return {};
    }
    last = e;
    if (ctx.done()) return ctx.err();
    if (base::Clock::now() - start >= kReconnectGiveUp) return base::makeError<lostError>(last);
    if (!printMode && !noticed && base::Clock::now() - start >= 20s) {
      (void)c.stderr_->write("vxm: the connection to your box dropped; reconnecting...\n");
      noticed = true;
    }
    if (base::Error se = c.sleep(ctx, jitter(wait))) return se;
    wait = std::min<base::Clock::duration>(wait * 2, 30s);
  }
}

void chatConn::leave() {
  waitForCancel();
  auto done = std::make_shared<base::Chan<int>>(1);
  auto until = base::Clock::now() + 2s;
  // The side task ends by `until` at the latest: its DETACH has that deadline, and the close
  // below releases it sooner.
  std::jthread side([this, done, until] {
    while (base::Clock::now() < until) {
      if (mu.try_lock()) {
        std::lock_guard lk(mu, std::adopt_lock);
        if (!broken && s) {
          s->setDeadline(until);
          (void)r->request("DETACH", {}, nullptr, {});
        }
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    done->trySend(1);
  });
  done->recvFor(2s);
  leaving = true;
  if (auto st = cur.load()) st->Close();
}

void chatConn::abandon(base::Chan<int>& turnDone) {
  waitForCancel();
  leaving = true;
  if (auto st = cur.load()) st->Close();
  turnDone.recvFor(2s);
}

void chatConn::waitForCancel() {
  // The command's end fails every read of the link at once, so the turn may come back before
  // the watcher's CANCEL is out; leaving must not close the stream under it.
  if (watcher_.joinable() && ctx.done()) cancelOut_.recvFor(2s);
}

void chatConn::startCancelWatcher() {
  auto [wctx, stop] = base::withCancel(ctx);
  stopWatcher_ = stop;
  watcher_ = std::jthread([this, wctx = wctx] {
    // Woken by the context's descriptor: the command's end, or the chat going away.
    const int fds[] = {wctx.fd()};
    while (!wctx.done()) (void)plat::pollReadable(fds, -1);
    if (!ctx.done()) return;
    auto st = cur.load();
    if (st) (void)st->Write(encodeFrame("CANCEL", {}, {}));
    cancelOut_.close();
    if (!st) return;
    auto grace = printMode ? 2s : 200ms;
    auto until = base::Clock::now() + grace;
    while (inTurn && base::Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!printMode) std::this_thread::sleep_for(200ms);
    st->Close();
  });
}

}  // namespace vxm
