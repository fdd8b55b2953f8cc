/*
 * Runs a connection to Chrome over a Unix socket, with a reader thread on one side and the owner's
 * callbacks on the other. The reader connects, starts a host if the first connect fails, and turns
 * what it hears into notes queued under mu_. The owner is woken and calls pump(), which takes the
 * notes in order, moves the link between down, starting and up, and runs the callbacks on its own
 * thread. Commands wait in pending_ until a reply, their deadline or the end of the link answers
 * them.
 */
#include "termpanes/devtools.h"

#include <array>
#include <span>

#include "chromium/chromium.h"
#include "termpanes/json.h"
#include "plat/net.h"
#include "plat/unixsock.h"

namespace panes {

namespace {

constexpr size_t kMaxWaiting = 64;
constexpr const char* kNoAnswer =
    "Chrome started but didn't answer on its debugging pipe. Another Chrome may be using vexmoor's profile.";
constexpr const char* kNotStarted = "Chrome could not be started.";
constexpr const char* kClosed = "The connection to Chrome closed.";
constexpr const char* kNotConnected = "Chrome isn't connected.";
constexpr const char* kSendFailed = "Chrome connection failed.";
constexpr const char* kOverdue = "Chrome didn't answer.";

}  // namespace

DevToolsLink::DevToolsLink(LinkOptions opts) : opts_(std::move(opts)) {}

DevToolsLink::~DevToolsLink() {
  // Cleared before close(), so tearing down raises no on_lost; replies and waiters still
  // outstanding are told through their own callbacks.
  on_event = nullptr;
  on_lost = nullptr;
  close();
}

// Runs w at once when the link is up or the queue is full, so a caller must be ready for the
// callback before this returns. Otherwise w waits for pump(), and the first waiter on a down link
// starts it.
void DevToolsLink::when_up(Waiter w) {
  if (state_ == LINK_UP) {
    if (w) w(nullptr);
    return;
  }
  if (waiting_.size() >= kMaxWaiting) {
    const std::string why = kNotConnected;
    if (w) w(&why);
    return;
  }
  waiting_.push_back(std::move(w));
  if (state_ == LINK_DOWN) start();
}

void DevToolsLink::start() {
  if (reader_.joinable()) {
    stop_.signal();
    reader_.join();
  }
  // The stop signal that ended an earlier reader must be gone, or the new one would stop at its
  // first poll.
  stop_.drain();
  conn_.reset();
  {
    std::lock_guard lk(mu_);
    notes_.clear();
  }
  state_ = LINK_STARTING;
  // Lets a pump() already under way see that its remaining notes belong to an earlier link.
  gen_++;
  reader_ = std::jthread([this] { run(); });
}

void DevToolsLink::post(int kind, std::string text) {
  {
    std::lock_guard lk(mu_);
    notes_.push_back(Note{kind, std::move(text)});
  }
  queued_.signal();
  // One wake covers all notes posted until pump() clears woken_.
  if (!woken_.exchange(true) && opts_.wake) opts_.wake();
}

void DevToolsLink::run() {
  // A host already serving this user is used as it is; else one is started and tried again
  // and again while chromium comes up. A host whose chromium is closing hangs up on a window
  // without a word: that window tries again until the next host can be had.
  const int stop_fd = stop_.fd();
  // Sleeps one poll gap; false means stop_ was signalled meanwhile.
  auto rest = [&] {
    return plat::pollReadable(std::span<const int>(&stop_fd, 1), static_cast<int>(opts_.poll_gap.count())) != 0;
  };
  bool started = false;
  for (int tries = 0;; tries++) {
    auto c = plat::unixConnect(opts_.socket, 2000);
    if (!c && !started) {
      if (!opts_.start_host || !opts_.start_host()) {
        post(NOTE_FAILED, kNotStarted);
        return;
      }
      started = true;
    }
    // Shares its count with the outer loop, so failed connects and hang-ups use up one budget.
    // With polls at 3 and nothing listening, the host is started, three more connects follow, then
    // the wait is given up.
    for (; !c; tries++) {
      if (tries >= opts_.polls) {
        post(NOTE_FAILED, kNoAnswer);
        return;
      }
      if (!rest()) return;  // the window ends
      c = plat::unixConnect(opts_.socket, 2000);
    }
    conn_ = std::move(*c);
    switch (talk()) {
      case Talk::stopped: return;
      case Talk::hung_up:
        // With polls at 4, the hang-ups at tries 0 to 3 are retried and the fifth connection is
        // the last.
        if (tries >= opts_.polls) {
          post(NOTE_FAILED, kClosed);
          return;
        }
        if (!rest()) return;
        continue;
      case Talk::done: return;
    }
  }
}

DevToolsLink::Talk DevToolsLink::talk() {
  chromium::MessageReader reader;
  std::vector<std::string> msgs;
  std::array<char, 65536> buf;
  bool up = false;
  const std::array<int, 2> fds = {conn_.get(), stop_.fd()};
  for (;;) {
    int r = plat::pollReadable(fds, -1);
    if (r == 1) return Talk::stopped;
    if (r != 0) continue;
    plat::IoResult n = plat::readSome(conn_.get(), buf);
    if (n.n <= 0 || !reader.feed(std::string_view(buf.data(), static_cast<size_t>(n.n)), msgs)) break;
    for (std::string& m : msgs) {
      if (up) {
        post(NOTE_MESSAGE, std::move(m));
        continue;
      }
      // The host's first word: its chromium answers, or why it does not.
      auto doc = json_parse(m);
      const nlohmann::json* root = doc ? &*doc : nullptr;
      const std::string word = jstr(jget(root, "vexmoor"));
      if (word == "ready") {
        up = true;
        post(NOTE_UP, {});
      } else {
        std::string why = jstr(jget(root, "message"));
        post(NOTE_FAILED, why.empty() ? std::string(kNotStarted) : why);
        return Talk::done;
      }
    }
    msgs.clear();
  }
  if (!up) {
    // The link is still starting, so send() turns callers away before it looks at conn_. Once up,
    // conn_ is left for down() to reset after the join.
    conn_.reset();
    return Talk::hung_up;
  }
  post(NOTE_ENDED, {});
  return Talk::done;
}

// Returns the command's id, or 0 when nothing was sent, in which case cb has already run with the
// reason. params goes in as it is and must be JSON; empty becomes {}.
int DevToolsLink::send(std::string_view session, std::string_view method, std::string_view params, Reply cb) {
  if (state_ != LINK_UP || !conn_.valid()) {
    const std::string why = kNotConnected;
    if (cb) cb(nullptr, &why);
    return 0;
  }
  // Not reset by start(), so a reply can't match a command from an earlier connection.
  const int id = ++last_id_;
  std::string m = "{\"id\":" + std::to_string(id) + ",\"method\":";
  sb_json(m, method);
  m += ",\"params\":";
  m += params.empty() ? std::string_view("{}") : params;
  if (!session.empty()) {
    m += ",\"sessionId\":";
    sb_json(m, session);
  }
  m += '}';
  if (!chromium::sendMessage(conn_.get(), m)) {
    const std::string why = kSendFailed;
    if (cb) cb(nullptr, &why);
    return 0;
  }
  pending_.push_back(Pending{id, std::move(cb), std::chrono::steady_clock::now()});
  return id;
}

void DevToolsLink::wait_and_pump(int ms) {
  const int fd = queued_.fd();
  (void)plat::pollReadable(std::span<const int>(&fd, 1), ms);
  pump();
}

void DevToolsLink::pump() {
  // Cleared before the notes are taken: a note posted after the swap then wakes the owner again
  // instead of being left unnoticed.
  woken_ = false;
  queued_.drain();
  std::deque<Note> notes;
  {
    std::lock_guard lk(mu_);
    notes.swap(notes_);
  }
  const int gen = gen_;
  for (Note& n : notes) {
    if (state_ == LINK_DOWN || gen_ != gen) break;  // a callback closed the link: what follows is stale
    switch (n.kind) {
      case NOTE_MESSAGE: message(n.text); break;
      case NOTE_UP: {
        // Set before the send below, which is refused in any other state.
        state_ = LINK_UP;
        (void)send({}, "Target.setDiscoverTargets", "{\"discover\":true}", nullptr);
        std::vector<Waiter> w;
        w.swap(waiting_);
        for (Waiter& f : w)
          if (f) f(nullptr);
        break;
      }
      case NOTE_FAILED: down(n.text); break;
      case NOTE_ENDED: down(kClosed); break;
    }
  }
  expire();
}

void DevToolsLink::message(const std::string& text) {
  auto doc = json_parse(text);
  if (!doc || !doc->is_object()) return;
  const nlohmann::json* root = &*doc;
  if (const nlohmann::json* id = jget(root, "id")) {
    // A reply: to the command that asked, once; one that came too late finds nobody.
    const int want = jint(id);
    for (size_t i = 0; i < pending_.size(); i++) {
      if (pending_[i].id != want) continue;
      // Taken out of pending_ before it runs, since the callback may send and so move the vector's
      // elements.
      Reply cb = std::move(pending_[i].cb);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      if (!cb) return;
      if (const nlohmann::json* err = jget(root, "error")) {
        // An error without a message still reaches the callback as an error, with an empty text.
        const std::string why = jstr(jget(err, "message"));
        cb(nullptr, &why);
      } else {
        cb(jget(root, "result"), nullptr);
      }
      return;
    }
    return;
  }
  if (on_event) on_event(jstr(jget(root, "method")), jget(root, "params"), jstr(jget(root, "sessionId")));
}

void DevToolsLink::down(const std::string& reason) {
  // The reader uses conn_, so it must be finished before conn_ is reset.
  if (reader_.joinable()) {
    stop_.signal();
    reader_.join();
  }
  conn_.reset();
  {
    std::lock_guard lk(mu_);
    notes_.clear();
  }
  const bool was = state_ != LINK_DOWN;
  // Down before any callback runs, so a send() from one is refused and adds nothing to pending_.
  // Replies are then told newest first.
  state_ = LINK_DOWN;
  while (!pending_.empty()) {
    Reply cb = std::move(pending_.back().cb);
    pending_.pop_back();
    if (cb) cb(nullptr, &reason);
  }
  std::vector<Waiter> w;
  // Swapped out first: a waiter that calls when_up() again joins the queue of the next start, not
  // this loop.
  w.swap(waiting_);
  for (Waiter& f : w)
    if (f) f(&reason);
  if (was && on_lost) on_lost(reason);
}

void DevToolsLink::expire() {
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < pending_.size();) {
    if (now - pending_[i].sent < opts_.reply_wait) {
      i++;
      continue;
    }
    Reply cb = std::move(pending_[i].cb);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string why = kOverdue;
    if (cb) cb(nullptr, &why);
    i = 0;  // the callback may have sent or answered others
  }
}

// The time to wait at most before expire() has work: -1 with nothing pending, 0 when already
// overdue. With a reply_wait of 300 ms and the oldest command sent 120 ms ago, it gives 180.
int DevToolsLink::ms_to_deadline() const {
  if (pending_.empty()) return -1;
  auto oldest = pending_.front().sent;
  for (const Pending& p : pending_) oldest = std::min(oldest, p.sent);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(oldest + opts_.reply_wait -
                                                                    std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void DevToolsLink::close() {
  if (state_ == LINK_DOWN && !reader_.joinable()) return;
  down(kClosed);
}

}  // namespace panes
