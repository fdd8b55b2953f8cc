// The client's state and the background fetches that fill it. A fetch runs away from the loop
// and hands back one action; the action is the only thing that touches the state.
#include <algorithm>

#include "chat.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

// How many results may wait for the loop before a task waits for room.
constexpr size_t kPostCapacity = 4096;

}  // namespace

void tuiBell::ring() {
  {
    std::lock_guard lk(mu_);
    rung_ = true;
  }
  cv_.notify_one();
}

void tuiBell::waitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, until, [&] { return rung_; });
  rung_ = false;
}

tuiApp::tuiApp(base::Context cx, tuiBackend& be, int w, int h, colorMode mode)
    : ctx(cx),
      b(be),
      scr(newScreen(w, h, mode)),
      mono(mode == colorNone),
      post(std::make_shared<base::Chan<tuiAction>>(kPostCapacity)),
      bell(std::make_shared<tuiBell>()) {
  repaint();
}

tuiApp::~tuiApp() {
  if (work_) work_->stop();
  // A link's reader waiting to hand over an event gives up once the queue is closed; results
  // never taken may hold links, which close here, not inside the queue's own end.
  post->close();
  while (post->tryRecv()) {
  }
  for (auto& t : tabs)
    if (t.chat) t.chat->close();
}

std::unique_ptr<tuiApp> newTUIApp(const base::Context& ctx, tuiBackend& b, int w, int h, colorMode mode) {
  return std::make_unique<tuiApp>(ctx, b, w, h, mode);
}

void tuiApp::repaint() {
  if (mono) {
    pal = tuiPal{};
  } else {
    bool dark = scheme == "dark" ? true : scheme == "light" ? false : termDark;
    pal = tuiPalette(themeID, dark);
  }
  for (auto& t : tabs)
    if (t.chat) t.chat->version++;
}

void tuiApp::async(std::function<tuiAction(const base::Context&)> work) {
  // The task keeps only the queue and the bell: the state is the loop's alone.
  this->work().go([work = std::move(work), post = post, bell = bell](const base::Context& c) {
    tuiAction act = work(c);
    if (act && post->send(c, std::move(act))) bell->ring();
  });
}

void tuiApp::after(clock::duration d, tuiAction act) { timers_.emplace(clock::now() + d, std::move(act)); }

std::optional<tuiApp::clock::time_point> tuiApp::nextDue() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

bool tuiApp::runDue(clock::time_point t) {
  bool ran = false;
  while (!timers_.empty() && timers_.begin()->first <= t) {
    tuiAction act = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    if (act) act();
    ran = true;
  }
  return ran;
}

void tuiApp::say(std::string text) {
  status = std::move(text);
  statusAt = clock::now();
}

bool tuiApp::begin(const std::string& kind, uint64_t& seq) {
  fetchKind& f = fetches_[kind];
  if (f.running) return false;
  f.running = true;
  seq = ++fetches_[""].started;
  return true;
}

bool tuiApp::fresh(const std::string& kind, uint64_t seq) {
  fetchKind& f = fetches_[kind];
  if (seq <= f.applied) return false;
  f.applied = seq;
  return true;
}

void tuiApp::start() {
  uint64_t seq = 0;
  if (begin("account", seq))
    async([this, seq](const base::Context& c) -> tuiAction {
      auto r = b.Account(c);
      return [this, seq, r = std::move(r)] {
        done("account");
        if (r && fresh("account", seq)) account = *r;
      };
    });
  refreshTheme();
  refreshSessions(true);
  refreshPeople();
  refreshMail();
  refreshCal();
}

void tuiApp::refreshTheme() {
  uint64_t seq = 0;
  if (!begin("theme", seq)) return;
  async([this, seq](const base::Context& c) -> tuiAction {
    auto r = b.Theme(c, "", "");
    return [this, seq, r = std::move(r)] {
      done("theme");
      if (r && fresh("theme", seq)) applyTheme(*r);
    };
  });
}

void tuiApp::refreshSessions(bool withPrefs) {
  uint64_t seq = 0;
  const char* kind = withPrefs ? "sessions+prefs" : "sessions";
  // The list alone waits for any fetch of the list already under way; one with the
  // preferences never does, or a busy list could keep them from loading.
  if (!withPrefs && fetches_["sessions+prefs"].running) return;
  if (!begin(kind, seq)) return;
  uint64_t edits = prefsEdits_;
  async([this, seq, withPrefs, kind, edits](const base::Context& c) -> tuiAction {
    auto list = b.Sessions(c);
    std::pair<tuiPrefs, base::Error> p;
    if (withPrefs) p = b.Prefs(c);
    return [this, seq, withPrefs, kind, edits, list = std::move(list), p = std::move(p)]() mutable {
      done(kind);
      if (fresh("session-list", seq)) {
        if (list) {
          loadErr.clear();
          sessions = std::move(*list);
        } else {
          loadErr = list.error().text();
        }
      }
      // Preferences read before the latest local edit would undo it on the screen.
      if (withPrefs && !p.second && edits == prefsEdits_ && fresh("prefs", seq)) {
        prefs = std::move(p.first);
        prefsOK = true;
      }
      buildSide();
    };
  });
}

void tuiApp::refreshPeople() {
  uint64_t seq = 0;
  if (!begin("people", seq)) return;
  async([this, seq](const base::Context& c) -> tuiAction {
    auto r = b.People(c);
    return [this, seq, r = std::move(r)]() mutable {
      done("people");
      if (!r || !fresh("people", seq)) return;
      people = std::move(*r);
      buildSide();
    };
  });
}

void tuiApp::refreshMail() {
  uint64_t seq = 0;
  if (!begin("mail", seq)) return;
  async([this, seq](const base::Context& c) -> tuiAction {
    auto on = b.MailOn(c);
    std::vector<tuiMailThread> threads;
    if (on && on->first)
      if (auto t = b.MailThreads(c, "inbox")) threads = std::move(*t);
    return [this, seq, on = std::move(on), threads = std::move(threads)]() mutable {
      done("mail");
      if (!on || !fresh("mail", seq)) return;
      mailOn = on->first;
      mailAddr = on->second;
      inbox = std::move(threads);
      buildSide();
    };
  });
}

void tuiApp::refreshCal() {
  uint64_t seq = 0;
  if (!begin("cal", seq)) return;
  auto from = dayStart(now());
  async([this, seq, from](const base::Context& c) -> tuiAction {
    auto r = b.Calendar(c, from, from + std::chrono::hours(24 * 8));
    return [this, seq, r = std::move(r)]() mutable {
      done("cal");
      if (!r || !fresh("cal", seq)) return;
      cal = std::move(*r);
      buildSide();
    };
  });
}

void tuiApp::applyTheme(const themeValue& v) {
  if (v.Theme.empty()) return;
  if (v.Theme == themeID && v.Scheme == scheme) return;
  themeID = v.Theme;
  scheme = v.Scheme;
  repaint();
}

void tuiApp::savePrefs() {
  prefsEdits_++;
  sendPrefs();
}

void tuiApp::sendPrefs() {
  // One save at a time, the newest preferences last: two saves in flight could reach the
  // service in either order and leave the older one standing.
  if (saving_) {
    saveAgain_ = true;
    return;
  }
  saving_ = true;
  async([this, p = prefs](const base::Context& c) -> tuiAction {
    base::Error err = b.SavePrefs(c, p);
    return [this, err] {
      saving_ = false;
      if (err) say("could not save the sidebar: " + err.text());
      if (saveAgain_) {
        saveAgain_ = false;
        sendPrefs();
      }
    };
  });
}

}  // namespace vxm
