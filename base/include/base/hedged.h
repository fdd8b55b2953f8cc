// A hedged call: one try, and while none has answered another every stagger interval, the
// first usable answer winning and the rest cancelled. A slow path to a peer then costs one
// interval instead of the whole limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

/// What one try gives. `final` says another try cannot do better (the peer answered or
/// refused with a reason); a failure that is not final may go away on a fresh try.
template <class T>
struct Attempt {
  T value{};
  Error err;
  bool final = false;
};

/// The time source of a race and its stagger ticks, replaceable so tests run every path in
/// milliseconds. `ticker(every, tick)` calls `tick` every `every` until the function it
/// returns is called; `tick` may be called from any thread, also after that.
struct HedgeTimers {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::function<void()>(Clock::duration every, std::function<void()> tick)> ticker;
};

/// The ticker of a real clock: a thread of its own, ended by the returned stop function.
std::function<void()> startTicker(Clock::duration every, std::function<void()> tick);

extern const Error errNoAnswer;

inline constexpr int kHedgeMaxInFlight = 8;

template <class T>
struct Hedge {
  Clock::time_point deadline;
  Clock::duration stagger = std::chrono::milliseconds(500);
  /// The time limit of one try; zero or less: until the deadline.
  Clock::duration tryLimit{};
  /// Asked before each extra try while one is in flight; none: always yes.
  std::function<bool()> mayStart;
  /// One try. It runs on a thread of its own and may outlive the race (a try that does not
  /// look at its Context ends when it ends), so it must hold only what outlives it.
  std::function<Attempt<T>(const Context&)> attempt;
  /// Receives the value of every try that succeeded after the race was decided.
  std::function<void(T)> drain;
  /// Starts a try's thread; false when it could not start (the try then fails at once). None:
  /// a detached thread. A try that uses an object gives its owner's task group here, so the
  /// object's end waits for the tries instead of leaving them its freed memory.
  std::function<bool(std::function<void()>)> spawn;
  HedgeTimers timers;
};

namespace detail {

template <class T>
struct HedgeRace {
  std::mutex mu;
  std::condition_variable cv;
  // Unbounded: a try never waits to hand in its result. The flag: the try came back after the
  // race had ended, so its failure says only that it was cut off.
  std::deque<std::pair<Attempt<T>, bool>> results;
  bool ticked = false;

  void put(Attempt<T> a, bool late) {
    std::lock_guard lk(mu);
    results.emplace_back(std::move(a), late);
    cv.notify_all();
  }
  void tick() {
    std::lock_guard lk(mu);
    ticked = true;
    cv.notify_all();
  }
  void wake() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
};

// Takes the results of the tries still running once the race is decided, so a winner that
// came too late is handed to the drain (a channel to close) instead of being dropped.
template <class T>
void drainLosers(std::shared_ptr<HedgeRace<T>> race, int inFlight, std::function<void(T)> drain) {
  if (inFlight <= 0) return;
  std::thread([race = std::move(race), inFlight, drain = std::move(drain)] {
    for (int left = inFlight; left > 0; left--) {
      std::unique_lock lk(race->mu);
      race->cv.wait(lk, [&] { return !race->results.empty(); });
      Attempt<T> a = std::move(race->results.front().first);
      race->results.pop_front();
      lk.unlock();
      if (!a.err && drain) drain(std::move(a.value));
    }
  }).detach();
}

}  // namespace detail

/// Runs the race until a try succeeds or is final (its value and error), or until the caller's
/// context ends or the deadline passes (no value and the error of the last try that came back,
/// `errNoAnswer` when none did). The returned `final` is the winner's.
template <class T>
Attempt<T> hedged(const Context& ctx, Hedge<T> h) {
  auto now = h.timers.now ? h.timers.now : [] { return Clock::now(); };
  auto race = std::make_shared<detail::HedgeRace<T>>();
  auto raced = withTimeout(ctx, h.deadline - now());
  const Context rctx = raced.first;
  const CancelFunc cancel = raced.second;
  Clock::duration limit = h.tryLimit > Clock::duration::zero() ? h.tryLimit : h.deadline - now();
  int inFlight = 0;
  auto start = [&] {
    inFlight++;
    std::function<void()> run = [race, rctx, limit, attempt = h.attempt] {
      auto own = withTimeout(rctx, limit);
      Attempt<T> a = attempt(own.first);
      own.second();
      race->put(std::move(a), rctx.done());
    };
    if (!h.spawn) std::thread(std::move(run)).detach();
    else if (!h.spawn(std::move(run))) race->put(Attempt<T>{T{}, errNoAnswer, true}, false);
  };
  start();
  uint64_t hook = rctx.onDone([race] { race->wake(); });
  auto ticker = h.timers.ticker ? h.timers.ticker : startTicker;
  std::function<void()> stopTicker = ticker(h.stagger, [race] { race->tick(); });
  auto finish = [&](Attempt<T> out) {
    if (hook) rctx.removeOnDone(hook);
    stopTicker();
    cancel();
    detail::drainLosers(race, inFlight, h.drain);
    return out;
  };
  Error last = errNoAnswer;
  for (;;) {
    std::optional<std::pair<Attempt<T>, bool>> got;
    bool ticked = false;
    {
      std::unique_lock lk(race->mu);
      race->cv.wait(lk, [&] { return !race->results.empty() || race->ticked || rctx.done(); });
      if (!race->results.empty()) {
        got = std::move(race->results.front());
        race->results.pop_front();
      } else if (!rctx.done()) {
        ticked = std::exchange(race->ticked, false);
      }
    }
    if (got) {
      inFlight--;
      auto& [a, late] = *got;
      if (!a.err || (a.final && !late)) return finish(std::move(a));
      if (!late) last = a.err;
      if (rctx.done() && inFlight == 0) return finish(Attempt<T>{T{}, last, false});
      continue;
    }
    if (rctx.done()) return finish(Attempt<T>{T{}, last, false});
    if (ticked && inFlight < kHedgeMaxInFlight && (inFlight == 0 || !h.mayStart || h.mayStart())) start();
  }
}

}  // namespace base
