// `vxm tui`: takes the terminal, runs the one loop that owns the state, and gives the terminal
// back as it found it on every way out.
#include <algorithm>
#include <mutex>

#include "app.h"
#include "base/codec.h"
#include "base/ctxio.h"
#include "base/text.h"
#include "box/box.h"
#include "core/client.h"
#include "core/console.h"
#include "core/service.h"
#include "plat/fs.h"
#include "plat/signals.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr size_t kInputChunks = 64;
constexpr size_t kReadSize = 8192;
constexpr std::chrono::milliseconds kAnimate = 100ms, kSessions = 4s, kEverything = 45s;
constexpr std::chrono::milliseconds kLoneEsc = 30ms, kPasteWait = 2s;
// The shortest time between two frames: a burst of fast results draws once, not once each.
constexpr auto kFrameGap = 8ms;

constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1000l";

// The back end's own messages (the wait for a box that starts, say) are lines for the status
// line, never bytes over the picture.
class statusWriter final : public base::Writer {
 public:
  base::Error write(std::string_view data) override {
    std::lock_guard lk(mu_);
    part_ += data;
    for (size_t nl; (nl = part_.find('\n')) != std::string::npos;) {
      std::string line(base::trimSpace(std::string_view(part_).substr(0, nl)));
      part_.erase(0, nl + 1);
      if (!line.empty() && say_) say_(std::move(line));
    }
    return {};
  }
  void onLine(std::function<void(std::string)> fn) {
    std::lock_guard lk(mu_);
    say_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  std::string part_;
  std::function<void(std::string)> say_;
};

// Gives the terminal back: the end sequence once the start sequence went out, then the saved
// input modes.
struct terminalGuard {
  base::Writer& out;
  std::function<void()> restore;
  bool started = false;
  void giveBack() {
    if (started) (void)out.write(kTuiEnd);
    started = false;
    plat::forgetCrashTerminal();
    if (restore) restore();
    restore = nullptr;
  }
  ~terminalGuard() { giveBack(); }
};

}  // namespace

base::Error tuiCmd(client& c, const base::Context& ctx) {
  if (!isTerminal(0) || !isTerminal(1)) return base::newError("vxm tui needs a terminal (vxm chat is the line UI)");
  if (auto token = accessToken(c, ctx, ""); !token) return token.error();
  base::Writer& out = *c.stdout_;
  // Taken before raw mode, so a crash puts back the modes the person had.
  plat::keepCrashTerminal(0, 1, kTuiEnd);
  auto restore = makeRaw(0);
  if (!restore) {
    plat::forgetCrashTerminal();
    return restore.error();
  }
  terminalGuard guard{out, *restore};
  termDims d = termSize(1);

  auto status = std::make_shared<statusWriter>();
  auto bc = c.copy();
  bc->stderr_ = status;
  liveBackend be(*bc);
  getenvFn env = [](const char* name) { return plat::getEnv(name); };
  auto app = newTUIApp(ctx, be, d.cols, d.rows, colorModeFor(env));
  // GNU screen erases in the default background unless told otherwise; tmux and the
  // terminals of today erase in the current one.
  app->scr.bce = !base::hasPrefix(env("TERM"), "screen");
  app->termDark = darkFromEnv(env);
  app->zudireve = env("TERM_PROGRAM") == "Vexmoor";
  app->repaint();
  std::string path = tuiConfigPath(env);
  loadTUIConfig(path, app->cfg);
  app->saveCfg = [path](const tuiConfig& cfg) { saveTUIConfig(path, cfg); };
  app->setMouse = [&out](bool on) { (void)out.write(on ? kMouseOn : kMouseOff); };
  app->copyText = [&out](const std::string& text) {
    (void)out.write("\x1b]52;c;" + base::encodeBase64(text) + "\x1b\\");
  };
  status->onLine([a = app.get(), post = app->post, bell = app->bell](std::string line) {
    if (post->trySend([a, line = std::move(line)] { a->say(line); })) bell->ring();
  });

  (void)out.write(kTuiStart);
  guard.started = true;
  if (app->cfg.Mouse) app->setMouse(true);
  app->loop(ctx, termInput(nullptr), out);
  // Before the background work is waited for: the person has their terminal back at once.
  guard.giveBack();
  return {};
}

void tuiApp::loop(const base::Context& cx, std::shared_ptr<base::Reader> in, base::Writer& out) {
  auto input = std::make_shared<base::Chan<std::string>>(kInputChunks);
  keyReader reader;
  std::optional<clock::time_point> escAt;
  clock::time_point lastInput{};
  std::string frame, title;
  bool titled = false, dirty = true;
  clock::time_point lastFrame{};

  auto draw = [&] {
    render();
    frame.clear();
    scr.diff(frame);
    std::string t = termTitle();
    if (t != title && (titled || !t.empty())) {
      frame += "\x1b]2;" + t + "\x1b\\";
      title = t;
      titled = true;
    }
    (void)out.write(frame);
    // The copy of the cells the next frame compares with is made once the frame is out.
    scr.keep();
    lastFrame = clock::now();
    dirty = false;
  };
  // The first frame goes out before any thread starts: the first fetch loads the HTTP library
  // in its thread, and a thread started meanwhile waits for the loader's lock (tens of
  // milliseconds), which would keep the screen empty that long. The first watch of the
  // command's context starts the signal thread, so the groups that watch it (this one, the
  // application's background work) are made after the frame too; a signal that comes sooner
  // waits in its pipe.
  draw();
  start();
  base::TaskGroup side(cx);
  side.go([in, input, bell = bell](const base::Context& c) {
    std::string buf(kReadSize, '\0');
    for (;;) {
      auto n = base::readWith(c, *in, buf);
      if (!n || *n == 0) break;
      if (!input->send(c, buf.substr(0, *n))) break;
      bell->ring();
    }
    input->close();
    bell->ring();
  });
  auto resized = std::make_shared<resizeQueue>();
  resized->bell = [bell = bell] { bell->ring(); };
  notifyResize(resized, side);
  // A resize between the first frame and the watcher's start reaches no watcher.
  if (termDims d = termSize(1); std::max(d.cols, 1) != scr.w || std::max(d.rows, 1) != scr.h) resized->notify();
  uint64_t hook = cx.onDone([bell = bell] { bell->ring(); });

  auto now = clock::now();
  clock::time_point next100 = now + kAnimate, next4 = now + kSessions, next45 = now + kEverything;
  auto keys = [&](const std::vector<tKey>& ks) {
    for (const auto& k : ks) key(k);
  };
  auto again = [](clock::time_point& at, clock::duration period, clock::time_point t) {
    at += period;
    if (at <= t) at = t + period;
  };

  // Each pass takes one item from the next ready source, round the sources in turn, so no
  // source can starve the others.
  enum { srcInput, srcResize, srcPost, srcEsc, srcAnimate, srcSessions, srcEverything, srcDue, srcCount };
  int turn = 0;
  bool ended = false;
  while (!quit && !ended) {
    if (cx.done()) break;
    now = clock::now();
    if (dirty && now >= lastFrame + kFrameGap) draw();
    bool took = false;
    for (int k = 0; k < srcCount && !took && !ended; k++) {
      int s = (turn + k) % srcCount;
      switch (s) {
        case srcInput:
          if (auto chunk = input->tryRecv()) {
            lastInput = clock::now();
            keys(reader.feed(*chunk));
            escAt.reset();
            if (!reader.pending().empty()) escAt = lastInput + kLoneEsc;
            dirty = took = true;
          } else if (input->closed()) {
            ended = true;
          }
          break;
        case srcResize:
          if (resized->ch.tryRecv()) {
            termDims d = termSize(1);
            scr.resize(std::max(d.cols, 1), std::max(d.rows, 1));
            dirty = took = true;
          }
          break;
        case srcPost:
          if (auto act = post->tryRecv()) {
            (*act)();
            dirty = took = true;
          }
          break;
        case srcEsc:
          if (escAt && now >= *escAt) {
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastInput);
            keys(reader.idle(static_cast<int>(std::min<int64_t>(idle.count(), 1 << 30))));
            escAt.reset();
            // A paste still waiting for its end marker is let go after its own wait.
            if (!reader.pending().empty() && now < lastInput + kPasteWait) escAt = lastInput + kPasteWait;
            dirty = took = true;
          }
          break;
        case srcAnimate:
          if (now >= next100) {
            again(next100, kAnimate, now);
            if (tick()) dirty = true;
            took = true;
          }
          break;
        case srcSessions:
          if (now >= next4) {
            again(next4, kSessions, now);
            refreshSessions(false);
            took = true;
          }
          break;
        case srcEverything:
          if (now >= next45) {
            again(next45, kEverything, now);
            refreshSessions(true);
            refreshPeople();
            refreshMail();
            refreshCal();
            refreshTheme();
            took = true;
          }
          break;
        case srcDue:
          if (runDue(now)) dirty = took = true;
          break;
      }
      if (took) turn = s + 1;
    }
    if (ended || quit) break;
    if (took) {
      while (auto act = post->tryRecv()) {
        (*act)();
        dirty = true;
      }
      continue;
    }
    clock::time_point until = std::min({next100, next4, next45});
    if (escAt) until = std::min(until, *escAt);
    if (auto due = nextDue()) until = std::min(until, *due);
    if (dirty) until = std::min(until, lastFrame + kFrameGap);
    bell->waitUntil(until);
  }
  cx.removeOnDone(hook);
  side.stop();
}

}  // namespace vxm
