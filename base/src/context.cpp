/*
 * Implements contexts that end once, by cancel, by deadline or because their parent ended, and
 * that wake everyone waiting on them. Copies of a Context share one State, whose mutex guards the
 * flag, the error, the callbacks and the pollable event. A child hooks a callback onto its parent,
 * so an end travels down the tree but not up. Whoever ends a state runs its callbacks after
 * releasing the lock, on the thread that ended it. Links between states, the timer queue and
 * cancel functions are weak, so none of them keeps a context alive.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/fd.h"

namespace base {

const Error errCanceled = newError("context canceled");
const Error errDeadline = newError("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  // Set once, before the state is shared: the background context, which nothing can end, so
  // asking it or hooking onto it takes no lock. Every task's queue operations pass it, and a
  // lock of its own would be one lock for them all.
  bool never = false;
  bool ended = false;
  // Set together with `ended` under `mu`, so whoever sees the end also sees its reason.
  Error why;
  std::optional<Clock::time_point> deadline;
  // Keyed by rising ids, so callbacks run in the order they were added.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  std::unique_ptr<plat::Event> event;
  // Lets a child that ends first remove its callback from the parent.
  std::weak_ptr<State> parent;
  // Id of this state's callback in the parent; 0 means there is none to remove.
  uint64_t parentHook = 0;
  // Checked without the lock on every watch, so an unarmed context costs one load.
  std::atomic<bool> watchArmed{false};
  std::function<void()> firstWatch;

  void end(const Error& e);
};

namespace {

// One thread serves every deadline; contexts with deadlines are rare and few at a time.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives static contexts
    return *t;
  }
  void add(Clock::time_point t, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    q_.emplace(t, std::move(s));
    // The thread starts with the first deadline, so a program that uses none does not pay for it.
    if (!thread_) thread_ = std::make_unique<std::thread>([this] { loop(); });
    cv_.notify_one();
  }

 private:
  // Looks at the earliest entry afresh after every wake-up, so a nearer deadline added meanwhile
  // is honoured and a spurious wake does no harm.
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = q_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto s = first->second.lock();
      q_.erase(first);
      // Ending a context runs its callbacks, and one that creates a context with a deadline calls
      // add, which would deadlock if `mu_` were still held.
      lk.unlock();
      if (s) s->end(errDeadline);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // A multimap, because several contexts may share the same instant.
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> q_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace

// The first call wins; later ones return early and leave the first reason in place. All state
// changes happen under the lock, before any callback runs.
void Context::State::end(const Error& e) {
  std::map<uint64_t, std::function<void()>> cbs;
  std::weak_ptr<State> parWeak;
  uint64_t hook = 0;
  {
    std::lock_guard lk(mu);
    if (ended) return;
    ended = true;
    why = e;
    cbs.swap(callbacks);
    if (event) event->signal();
    parWeak = parent;
    hook = parentHook;
    cv.notify_all();
  }
  auto par = parWeak.lock();
  // Takes the parent's lock only after releasing its own, so the two are not held together. If the
  // parent's end caused this one, its callbacks were already swapped out and the erase finds
  // nothing.
  if (par && hook) {
    std::lock_guard lk(par->mu);
    par->callbacks.erase(hook);
  }
  // Runs without the lock, so a callback may use this context again.
  for (auto& [id, fn] : cbs) fn();
}

Context Context::background() {
  static Context bg([] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }());
  return bg;
}

bool Context::done() const {
  watched();
  if (s_->never) return false;
  std::lock_guard lk(s_->mu);
  return s_->ended;
}

Error Context::err() const {
  watched();
  std::lock_guard lk(s_->mu);
  return s_->why;
}

std::optional<Clock::time_point> Context::deadline() const {
  watched();
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  watched();
  std::unique_lock lk(s_->mu);
  // True if the context ended, false if the time ran out. The predicate is tested first, so an
  // ended context returns at once.
  return s_->cv.wait_for(lk, d, [&] { return s_->ended; });
}

void Context::wait() const {
  watched();
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->ended; });
}

// The event is created on first request, so contexts that nobody polls hold no descriptor. The
// descriptor belongs to the shared state, not to the caller.
int Context::fd() const {
  watched();
  std::lock_guard lk(s_->mu);
  if (!s_->event) {
    s_->event = std::make_unique<plat::Event>();
    // The end came before the event existed, so it has to be signalled here or a poller would
    // sleep on.
    if (s_->ended) s_->event->signal();
  }
  return s_->event->fd();
}

uint64_t Context::onDone(std::function<void()> fn) const {
  watched();
  if (s_->never) return 0;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->ended) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already ended: runs the callback on the calling thread before returning. The 0 tells the
  // caller there is nothing to remove.
  fn();
  return 0;
}

void Context::onFirstWatch(std::function<void()> fn) const {
  std::lock_guard lk(s_->mu);
  s_->firstWatch = std::move(fn);
  // An empty function disarms the watch.
  s_->watchArmed.store(s_->firstWatch != nullptr, std::memory_order_release);
}

void Context::watched() const {
  if (!s_->watchArmed.load(std::memory_order_acquire)) return;
  std::function<void()> fn;
  {
    std::lock_guard lk(s_->mu);
    // Several threads may pass the check above, but the exchange lets one through. The others
    // return without waiting for the function to finish.
    if (!s_->watchArmed.exchange(false)) return;
    fn = std::move(s_->firstWatch);
  }
  fn();
}

// A callback that end has already taken out still runs; this does not wait for it.
void Context::removeOnDone(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

static std::pair<Context, CancelFunc> child(const Context& parent, std::optional<Clock::time_point> dl) {
  auto s = std::make_shared<Context::State>();
  auto pdl = parent.deadline();
  // The earlier deadline wins: a child asking for an hour under a parent with 30 ms left gets the
  // 30 ms.
  if (pdl && (!dl || *pdl < *dl)) dl = pdl;
  s->deadline = dl;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weakParent = parent.state();
  uint64_t hook = parent.onDone([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    // The parent's error is passed down, so a child of an expired parent reports the deadline and
    // not a cancel.
    if (c) c->end(p ? p->why : errCanceled);
  });
  // Without a hook, the parent is the background or had already ended, and in the latter case the
  // callback has just ended this child.
  if (hook) {
    std::lock_guard lk(s->mu);
    s->parent = weakParent;
    s->parentHook = hook;
  }
  if (dl) DeadlineTimer::get().add(*dl, weak);
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->end(errCanceled);
          }};
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) { return child(parent, std::nullopt); }

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d) {
  return child(parent, Clock::now() + d);
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point t) { return child(parent, t); }

Error sleepContext(const Context& ctx, Clock::duration d) {
  if (ctx.waitFor(d)) return ctx.err();
  return {};
}

}  // namespace base
