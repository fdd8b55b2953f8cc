// `vxm term`: the person's terminal attached to the box console. One session outlives its
// connections: keys typed while the link is down are kept and sent once it is back.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/ctxio.h"
#include "base/tasks.h"
#include "base/text.h"
#include "box/bufread.h"
#include "chat.h"
#include "screen/echo.h"
#include "pty.h"
#include "upload.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/hello.h"
#include "core/links.h"
#include "core/login.h"
#include "core/loginstore.h"
#include "plat/fs.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDetached = "\r\nvxm: detached (the console keeps running; run vxm to come back to it)\r\n";
constexpr std::string_view kTaken = "\r\nvxm: another terminal took this console over (it keeps running)\r\n";
constexpr size_t kPendingMax = 4096;

// Wakes the pump when one of its sources has something for it.
struct bell {
  std::mutex mu;
  std::condition_variable cv;
  bool rung = false;
  void ring() {
    {
      std::lock_guard lk(mu);
      rung = true;
    }
    cv.notify_all();
  }
  void waitUntil(base::Clock::time_point t) {
    std::unique_lock lk(mu);
    cv.wait_until(lk, t, [&] { return rung; });
    rung = false;
  }
};

// The echo filter as the decoder's writer.
class echoWriter final : public base::Writer {
 public:
  explicit echoWriter(echoFilter& f) : f_(f) {}
  base::Error write(std::string_view d) override {
    auto r = f_.Write(d);
    return r ? base::Error() : r.error();
  }

 private:
  echoFilter& f_;
};

// What one session keeps across its connections. Tasks that outlive the session (the key
// reader, the answers to private requests) hold it too.
struct sessionState {
  base::Chan<std::string> input{64};
  ptyEncoder enc;
  std::atomic<bool> inputEnded{false};
  std::string pending;
  base::Chan<std::string> reports{4};
  std::mutex boxMu;
  std::string box;
  bool noticed = false;
  std::unique_ptr<echoFilter> echo;
  std::unique_ptr<echoWriter> echoOut;
  bell wake;
  std::atomic<bool> signingIn{false};
  std::string unsent;  ///< a chunk the input task read as the session ended

  std::string boxName() {
    std::lock_guard lk(boxMu);
    return box;
  }
  void keep(std::string_view wire) {
    size_t room = kPendingMax - std::min(kPendingMax, pending.size());
    pending.append(wire.substr(0, std::min(room, wire.size())));
  }
};
using statePtr = std::shared_ptr<sessionState>;

struct readResult {
  std::optional<ptyEnd> end;
  base::Error err;
};

struct pumpOut {
  int code = 0;
  bool done = false;
  base::Error err;
};

// Connects (or reconnects) and reads the answer to the open line.
base::Result<streamPtr> ptyConnect(const base::Context& ctx, const ptyDial& dial, bool first, base::Writer& notices,
                                   bool& noticed, const sleepFn& sleep, const ptyOpen& open) {
  auto start = base::Clock::now();
  auto deadline = start + 600s;
  base::Clock::duration wait = 1s;
  for (;;) {
    base::Error fail;
    auto s = dial(ctx);
    if (!s) {
      fail = s.error();
    } else if (base::Error we = (*s)->Write(open.line())) {
      (*s)->Close();
      fail = we;
    } else {
      auto line = (*s)->br->readLine(64 << 10);
      if (!line) {
        (*s)->Close();
        fail = line.error() == base::errEOF ? errUnexpectedEOF : line.error();
      } else {
        auto [verb, keys] = parseLine(*line);
        if (verb == "PTY1" && base::hasPrefix(*line, "PTY1 OK")) {
          if (noticed) {
            (void)notices.write("\r\nvxm: reconnected\r\n");
            noticed = false;
          }
          return *s;
        }
        (*s)->Close();
        if (keys["code"] == "notty") return std::unexpected(errNoTermConsole);
        return std::unexpected(base::errorf("your box refused the terminal: {} {}", keys["code"], keys["msg"]));
      }
    }
    if (first || !retryable(fail)) return std::unexpected(fail);
    if (ctx.done()) return std::unexpected(ctx.err());
    if (base::Clock::now() >= deadline) return std::unexpected(base::makeError<lostError>(fail));
    if (!noticed && base::Clock::now() - start > 20s) {
      (void)notices.write("\r\nvxm: the connection to your box dropped; reconnecting...\r\n");
      noticed = true;
    }
    if (base::Error e = sleep(ctx, jitter(wait))) return std::unexpected(e);
    wait = std::min<base::Clock::duration>(wait * 2, 30s);
  }
}

// Moves bytes both ways on one connection until it ends or must be replaced.
pumpOut ptyPump(const base::Context& ctx, const streamPtr& s, const statePtr& st, const ptyIO& io) {
  auto results = std::make_shared<base::Chan<readResult>>(1);
  auto lastRecv = std::make_shared<std::atomic<int64_t>>(base::Clock::now().time_since_epoch().count());
  std::jthread reader([s, st, results, lastRecv] {
    ptyDecoder dec;
    std::vector<char> buf(32768);
    readResult res;
    for (;;) {
      auto r = s->Read(buf);
      if (!r || *r == 0) {
        res.err = r ? base::errEOF : r.error();
        break;
      }
      lastRecv->store(base::Clock::now().time_since_epoch().count());
      auto [end, err] = dec.decode(std::string_view(buf.data(), *r), *st->echoOut);
      if (end || err) {
        res = {end, err};
        break;
      }
    }
    results->trySend(std::move(res));
    st->wake.ring();
  });

  uint64_t hook = ctx.onDone([st] { st->wake.ring(); });
  struct unhook {
    const base::Context& ctx;
    uint64_t id;
    ~unhook() { ctx.removeOnDone(id); }
  } guard{ctx, hook};

  // On every way out the stream closes, which ends the reader task's read, and the task is
  // joined: it never runs on after its connection.
  struct closer {
    const streamPtr& s;
    std::jthread& reader;
    ~closer() {
      s->Close();
      reader.join();
    }
  } closing{s, reader};

  auto lastWrite = base::Clock::now();
  auto nextTick = lastWrite + 1s;
  std::optional<base::Clock::time_point> quitsSince;
  if (st->enc.quits > 0) quitsSince = lastWrite;
  const pumpOut reconnect{};
  auto send = [&](std::string_view b) {
    base::Error e = s->Write(b);
    if (!e) lastWrite = base::Clock::now();
    return e;
  };
  for (;;) {
    if (ctx.done()) {
      (void)s->Write("\377D");
      return {1, true, ctx.err()};
    }
    if (auto r = results->tryRecv()) {
      if (r->end && r->end->taken) {
        (void)io.errOut->write(kTaken);
        return {3, true, {}};
      }
      if (r->end && r->end->exited) return {r->end->status, true, {}};
      if (r->err && !base::is(r->err, base::errEOF) && !retryable(r->err)) return {1, true, r->err};
      return reconnect;
    }
    bool inputClosed = st->input.closed();  // looked at first, so no last chunk is missed
    if (auto chunk = st->input.tryRecv()) {
      auto [wire, detach] = st->enc.encode(*chunk);
      if (st->enc.quits > 0) quitsSince = base::Clock::now();
      st->echo->key(*chunk, wire);
      base::Error we = wire.empty() ? base::Error() : send(wire);
      if (detach) {
        (void)io.errOut->write(kDetached);
        return {0, true, {}};
      }
      if (we) {
        st->keep(wire);
        return reconnect;
      }
      continue;
    }
    if (inputClosed) {
      st->inputEnded = true;
      (void)s->Write("\377D");
      return {0, true, {}};
    }
    if (io.resized && io.resized->ch.tryRecv()) {
      termDims d = io.size();
      if (send(resizeBytes(d.rows, d.cols, d.pxW, d.pxH))) return reconnect;
      continue;
    }
    if (auto answer = st->reports.tryRecv()) {
      st->echo->key({}, *answer);
      if (send(*answer)) return reconnect;
      continue;
    }
    auto now = base::Clock::now();
    if (now >= nextTick) {
      nextTick = now + 1s;
      if (st->enc.quits > 0 && quitsSince && now - *quitsSince > 1s) {
        std::string q = st->enc.flushQuits();
        st->echo->key({}, q);
        if (send(q)) {
          st->keep(q);
          return reconnect;
        }
      }
      if (now - lastWrite >= 20s && send("\377K")) return reconnect;
      if (now - base::Clock::time_point(base::Clock::duration(lastRecv->load())) > 45s) return reconnect;
    }
    st->wake.waitUntil(nextTick);
  }
}

// Takes keys while a reconnection runs: they join the pending keys, and three Ctrl+\ end the
// attempt. Gives the verdict when connecting is over.
class reconnectWatcher {
 public:
  reconnectWatcher(const statePtr& st, const base::Context& parent, base::CancelFunc cancelAttempt) {
    auto [c, cancel] = base::withCancel(parent);
    over_ = cancel;
    t_ = std::thread([st, c = c, cancelAttempt, this] {
      while (!st->inputEnded) {
        auto chunk = st->input.recv(c);
        if (!chunk) {
          if (!c.done()) st->inputEnded = true;
          return;
        }
        auto [wire, detach] = st->enc.encode(*chunk);
        st->keep(wire);
        if (detach) {
          detached_ = true;
          cancelAttempt();
          return;
        }
      }
    });
  }
  /// Connecting is over: true when the person detached meanwhile.
  bool verdict() {
    over_();
    t_.join();
    return detached_;
  }

 private:
  base::CancelFunc over_;
  std::thread t_;
  std::atomic<bool> detached_{false};
};

}  // namespace

std::pair<int, base::Error> ptySession(const base::Context& ctx, const ptyDial& dial, const std::string& console,
                                       const std::string& want, const sleepFn& sleep, ptyIO io) {
  auto st = std::make_shared<sessionState>();
  // The private requests' short tasks, and the key reader: the reader ends (its read is one a
  // Context ends) and is joined on every way out, and what it read that the session did not
  // use goes back, so the next reader of the terminal (the line UI) misses no key.
  base::TaskGroup ownSide(ctx);
  base::TaskGroup& side = io.tasks ? *io.tasks : ownSide;
  base::TaskGroup input(ctx);
  struct handBack {
    base::TaskGroup& input;
    sessionState& st;
    const std::function<void(std::string)>& unread;
    ~handBack() {
      input.stop();
      std::string left;
      while (auto chunk = st.input.tryRecv()) left += *chunk;
      left += st.unsent;
      if (unread && !left.empty()) unread(std::move(left));
    }
  } giveBack{input, *st, io.unread};
  input.go([st, in = io.in](const base::Context& ictx) {
    std::vector<char> buf(kPendingMax);
    for (;;) {
      auto r = base::readWith(ictx, *in, buf);
      if (!r || *r == 0) break;
      std::string chunk(buf.data(), *r);
      if (!st->input.send(ictx, chunk)) {
        if (ictx.done()) st->unsent = std::move(chunk);
        break;
      }
      st->wake.ring();
    }
    st->input.close();
    st->wake.ring();
  });

  st->echo = std::make_unique<echoFilter>(*io.out, io.echo);
  st->echoOut = std::make_unique<echoWriter>(*st->echo);
  std::weak_ptr<sessionState> weak = st;
  st->echo->report = [weak, bug = io.bug, &side](std::string payload) {
    auto s = weak.lock();
    if (!s || !bug) return;
    side.go([s, bug, payload = std::move(payload)](const base::Context&) {
      s->reports.trySend(bug(payload, s->boxName()));
      s->wake.ring();
    });
  };
  if (io.github)
    st->echo->github = [weak, gh = io.github, &side](std::string req) {
      auto s = weak.lock();
      if (!s) return;
      // One sign-in at a time: a second request while one runs would open a second browser
      // and race the first for the same answer.
      std::string word = req.substr(0, req.find(' '));
      bool signin = word == "signin" || word == "switch";
      if (signin && s->signingIn.exchange(true)) return;
      bool started = side.go([s, gh, signin, req = std::move(req)](const base::Context& tctx) {
        gh(req, [s, tctx](std::string b) {
          s->reports.send(tctx, std::move(b));
          s->wake.ring();
        });
        if (signin) s->signingIn = false;
      });
      if (!started && signin) s->signingIn = false;
    };
  if (io.session)
    st->echo->session = [f = io.session, &side](std::string id) {
      side.go([f, id = std::move(id)](const base::Context&) { f(id); });
    };

  for (bool first = true;; first = false) {
    termDims d = io.size();
    auto [actx, acancel] = base::withCancel(ctx);
    ptyOpen open;
    open.cols = d.cols;
    open.rows = d.rows;
    open.pxW = d.pxW;
    open.pxH = d.pxH;
    open.term = io.term;
    open.color = io.color;
    open.console = console;
    open.want = first ? want : "continue";
    std::optional<reconnectWatcher> watcher;
    if (!first) watcher.emplace(st, ctx, acancel);
    auto r = ptyConnect(actx, dial, first, *io.errOut, st->noticed, sleep, open);
    bool detached = watcher && watcher->verdict();
    acancel();
    if (detached) {
      if (r) {
        (void)(*r)->Write("\377D");
        (*r)->Close();
      }
      (void)io.errOut->write(kDetached);
      return {0, {}};
    }
    if (!r) return {1, r.error()};
    streamPtr s = *r;
    st->echo->reset();
    {
      std::lock_guard lk(st->boxMu);
      st->box = s->box;
    }
    if (!st->pending.empty()) {
      st->echo->key({}, st->pending);
      if (s->Write(st->pending)) {
        s->Close();
        continue;
      }
      st->pending.clear();
    }
    if (st->inputEnded) {
      (void)s->Write("\377D");
      s->Close();
      return {0, {}};
    }
    pumpOut p = ptyPump(ctx, s, st, io);
    s->Close();
    if (p.done) return {p.code, p.err};
    if (ctx.done()) return {1, ctx.err()};
  }
}

// ---- the command ----

namespace {

base::Error signInFirst(client& c, const base::Context& ctx, base::Reader& keys) {
  if (c.store && c.store->load(c.server)) return {};
  // A cooked terminal would turn Ctrl+C into a signal and hold keys until Enter: in key mode
  // (set before the screen shows, so no key is typed in the old mode) q, Ctrl+C and Ctrl+D
  // each arrive at once as the key they are.
  auto keyMode = makeKeyMode(0);
  std::function<void()> restore = keyMode ? *keyMode : std::function<void()>([] {});
  struct restorer {
    std::function<void()>& fn;
    ~restorer() { fn(); }
  } back{restore};
  std::shared_ptr<base::Writer> w = c.stdout_;
  if (pipeTTYOn()) w = std::make_shared<crlfWriter>(*c.stdout_);
  (void)w->write(
      fmt::format("\n  \x1b[1mWelcome to Vexmoor.\x1b[0m\n\n  This computer is not signed in yet.\n\n"
                  "  Press \x1b[1mEnter\x1b[0m to sign in: your web browser opens {},\n"
                  "  you sign in there and approve the code shown here.\n\n"
                  "  \x1b[2m(q or Ctrl+C quits. In any terminal, vxm login does the same.)\x1b[0m\n",
                  c.server));
  const base::Error declined = base::newError("not signed in; run: vxm login");
  for (;;) {
    char buf[64];
    auto r = base::readWith(ctx, keys, buf);
    if (!r || *r == 0) return declined;
    for (size_t i = 0; i < *r; i++) {
      char ch = buf[i];
      if (ch == '\r' || ch == '\n') {
        restore();
        restore = [] {};
        auto old = c.stdout_;
        c.stdout_ = w;
        base::Error e = login(c, ctx, {});
        c.stdout_ = old;
        if (e) return e;
        (void)w->write("\n");
        return {};
      }
      if (ch == 'q' || ch == 0x03 || ch == 0x04) return declined;
    }
  }
}

}  // namespace

std::pair<int, base::Error> term(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  std::string console = "default", want = "continue";
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--new") {
      want = "new";
    } else if (a == "--console") {
      if (i + 1 < args.size()) console = args[++i];
    } else if (a == "--resume") {
      if (i + 1 < args.size() && !base::hasPrefix(args[i + 1], "-")) want = "resume:" + args[++i];
      else want = "resume";
    } else {
      return {2, base::errorf("unknown option {} for the terminal (vxm chat {} for the line UI)", base::quote(a), a)};
    }
  }
  if (!isTerminal(0) || !isTerminal(1))
    return {2, base::newError("vxm's terminal needs a terminal on stdin and stdout (vxm chat is the line UI)")};

  // Dropped files arrive only through the terminal program's escapes over pipes; on a real
  // terminal the same bytes are pasted text and go to the box as keys.
  uploader up(c, ctx);
  // On every way out its tasks end: nothing of the console reads standard input afterwards.
  struct upStopper {
    uploader& up;
    ~upStopper() { up.stop(); }
  } upStop{up};
  std::shared_ptr<base::Reader> keys;
  if (pipeTTYOn()) keys = up.merge(termInput([up](std::string path) mutable { up.attach(std::move(path)); }));
  else keys = termInput(nullptr);
  if (base::Error e = signInFirst(c, ctx, *keys)) return {1, e};
  auto raw = makeRaw(0);
  if (!raw) return {1, base::errorf("could not put the terminal in raw mode: {}", raw.error())};
  struct restorer {
    std::function<void()> fn;
    ~restorer() { fn(); }
  } restore{*raw};
  // Raw mode leaves a bare line feed as it is; the waiting and reconnect lines the link writes
  // on stderr must still start the next output on a fresh line.
  struct errRestorer {
    client& c;
    std::shared_ptr<base::Writer> old;
    ~errRestorer() { c.stderr_ = old; }
  } errRestore{c, c.stderr_};
  if (c.stderr_) c.stderr_ = std::make_shared<crlfWriter>(*errRestore.old);

  auto [sctx, cancel] = base::withCancel(ctx);
  // The session's own tasks (the resize poller, the private requests) end with it.
  base::TaskGroup side(sctx);
  auto resized = std::make_shared<resizeQueue>();
  notifyResize(resized, side);

  ptyIO io;
  io.in = keys;
  io.out = c.stdout_.get();
  io.errOut = c.stderr_.get();
  io.size = [] { return termSize(1); };
  io.resized = resized;
  io.term = plat::getEnv("TERM");
  if (io.term.empty()) io.term = "xterm-256color";
  io.color = plat::getEnv("COLORTERM");
  io.echo = plat::getEnv("VXM_ECHO") != "0";
  io.session = [&c, up, sctx = sctx](const std::string& id) mutable {
    up.setSession(id);
    clientEventFields(c, sctx, {{"type", "session"}, {"session", id}});
  };
  if (links().bugReport)
    io.bug = [&c, sctx = sctx](const std::string& report, const std::string& box) {
      return links().bugReport(c, sctx, report, box);
    };
  if (links().githubTUI)
    io.github = [&c, sctx = sctx](const std::string& req, std::function<void(std::string)> reply) {
      links().githubTUI(c, sctx, req, reply,
                        [&c, sctx](const std::string& value) -> base::Result<std::pair<std::string, std::string>> {
                          auto v = narrationCall(c, sctx, value);
                          if (!v) return std::unexpected(v.error());
                          return std::pair{*v, narrationLine(*v)};
                        });
    };
  // Reports kept while the service could not be reached go out once a console is up again.
  if (links().flushBugReports) side.go([&c](const base::Context& fctx) { links().flushBugReports(c, fctx); });
  io.tasks = &side;
  std::string unread;
  io.unread = [&unread](std::string b) { unread = std::move(b); };

  ptyDial dial = [&c](const base::Context& dctx) {
    return waitStarting(
        dctx, 180s, [&c, &dctx] { return connect(c, dctx, "pty1"); }, c.sleep,
        [&c](const std::string& t) { (void)c.stderr_->write(t + "\r\n"); });
  };
  auto [code, err] = ptySession(sctx, dial, console, want, c.sleep, std::move(io));
  cancel();
  side.stop();
  up.stop();
  // Keys typed for the console that it never sent are the next reader's first input. They
  // were typed in raw mode, where Enter is a bare carriage return.
  if (!unread.empty()) {
    std::string lines;
    for (size_t i = 0; i < unread.size(); i++) {
      if (unread[i] == '\r' && (i + 1 >= unread.size() || unread[i + 1] != '\n')) lines += '\n';
      else lines += unread[i];
    }
    c.stdin_ = std::make_shared<base::PrefixReader>(std::move(lines), c.stdin_);
  }
  if (base::is(err, base::errCanceled) || base::is(err, base::errDeadline)) err = {};
  if (const apiError* ae = base::as<apiError>(err); ae && ae->Status == 409)
    err = base::newError(fmt::format("{} (close another vxm on this account)", ae->text()));
  return {code, err};
}

}  // namespace vxm
