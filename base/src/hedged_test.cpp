#include "base/hedged.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/tasks.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// How one try behaves: after `after` it gives `value` or `err` (final or not); `stall` waits
// for its Context instead, and `deaf` ignores the Context for the whole of `after`.
struct tryScript {
  Clock::duration after = 0ms;
  std::string value;
  std::string err;
  bool final = false;
  bool stall = false;
  bool deaf = false;
};

// A ticker the test fires by hand, so which try starts when is the test's choice.
// A fire before the race has its ticker set is delivered when it does.
struct handTicker {
  std::mutex mu;
  std::function<void()> tick;
  bool early = false;
  std::atomic<bool> stopped{false};
  void fire() {
    std::function<void()> t;
    {
      std::lock_guard lk(mu);
      t = tick;
      early = !t;
    }
    if (t) t();
  }
  std::function<void()> start(std::function<void()> t) {
    bool fireNow = false;
    {
      std::lock_guard lk(mu);
      tick = t;
      fireNow = std::exchange(early, false);
    }
    if (fireNow) t();
    return [this] { stopped = true; };
  }
};

struct raceRun {
  Attempt<std::string> out;
  Clock::duration took{};
  int started = 0;
  std::shared_ptr<Chan<std::string>> drained;
  std::shared_ptr<Chan<int>> ended;  // the stalled tries, as their Contexts end
};

struct raceSetup {
  std::vector<tryScript> tries;  // try i follows tries[min(i, size-1)]
  Clock::duration limit = 5s;
  Clock::duration tryLimit{};
  Clock::duration stagger = 5ms;
  bool byHand = false;
  std::function<bool()> mayStart;
};

raceRun runRace(const Context& ctx, const raceSetup& s,
                const std::function<void(std::shared_ptr<handTicker>, int)>& onStart = {}) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto hand = std::make_shared<handTicker>();
  raceRun run;
  run.drained = std::make_shared<Chan<std::string>>(64);
  run.ended = std::make_shared<Chan<int>>(1024);
  Hedge<std::string> h;
  h.deadline = Clock::now() + s.limit;
  h.stagger = s.stagger;
  h.tryLimit = s.tryLimit;
  h.mayStart = s.mayStart;
  h.drain = [d = run.drained](std::string v) { d->trySend(std::move(v)); };
  h.attempt = [tries = s.tries, started, ended = run.ended, hand, onStart](const Context& c) {
    int i = (*started)++;
    if (onStart) onStart(hand, i);
    const tryScript& t = tries[std::min<size_t>(i, tries.size() - 1)];
    if (t.deaf) std::this_thread::sleep_for(t.after);
    else if (t.stall) c.wait();
    else c.waitFor(t.after);
    if (t.stall) {
      ended->trySend(i);
      return Attempt<std::string>{"", c.err(), false};
    }
    if (!t.err.empty()) return Attempt<std::string>{"", newError(t.err), t.final};
    return Attempt<std::string>{t.value, {}, true};
  };
  if (s.byHand)
    h.timers.ticker = [hand](Clock::duration, std::function<void()> tick) { return hand->start(std::move(tick)); };
  auto t0 = Clock::now();
  run.out = hedged(ctx, h);
  run.took = Clock::now() - t0;
  run.started = started->load();
  return run;
}

TEST(Hedged, RacesAsTheTriesAnswer) {
  struct row {
    const char* name;
    raceSetup setup;
    std::string value, err;
    int minStarted, maxStarted;
  };
  auto byHand = [](std::vector<tryScript> t) {
    raceSetup s;
    s.tries = std::move(t);
    s.byHand = true;
    return s;
  };
  auto ticking = [](std::vector<tryScript> t, Clock::duration limit = 5s, Clock::duration tryLimit = {},
                    Clock::duration stagger = 5ms) {
    return raceSetup{std::move(t), limit, tryLimit, stagger};
  };
  const tryScript stall{.stall = true};
  // Rows whose tries answer at once tick by hand: no tick comes, so no second try may start.
  std::vector<row> rows = {
      {"the first answers at once", byHand({{.value = "one"}}), "one", "", 1, 1},
      {"a refusal ends the race on the first try", byHand({{.err = "unknown service", .final = true}}), "",
       "unknown service", 1, 1},
      {"the second wins while the first stalls", ticking({stall, {.value = "two"}}), "two", "", 2, 8},
      {"failures that are not final start more tries until one works",
       ticking({{.err = "lost"}, {.err = "lost"}, {.value = "three"}}), "three", "", 3, 8},
      {"all fail: the last error taken", ticking({{.err = "path lost"}}, 200ms), "", "path lost", 2, 1000},
      {"nothing comes back: no answer, at most eight at once", ticking({stall}, 1s, {}, 1ms), "", "no answer", 8, 8},
      {"a try limit turns stalls into failures", ticking({stall}, 150ms, 20ms), "", "context deadline exceeded", 2,
       1000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    raceRun run = runRace(Context::background(), r.setup);
    EXPECT_EQ(run.out.value, r.value);
    EXPECT_EQ(run.out.err.text(), r.err);
    EXPECT_GE(run.started, r.minStarted);
    EXPECT_LE(run.started, r.maxStarted);
    EXPECT_LT(run.took, r.setup.limit + 2s);
  }
}

TEST(Hedged, TheWinnerCancelsTheOthersAndLateWinnersAreDrained) {
  raceSetup s;
  s.byHand = true;
  s.limit = 30s;  // the stalled try ends only by the winner's cancel within the wait below
  // Try 0 stalls, try 1 ignores its Context for 3 s and then succeeds, try 2 answers.
  s.tries = {{0ms, "", "", false, true}, {3s, "late", "", false, false, true}, {0ms, "fast"}};
  std::atomic<int> fired{0};
  raceRun run = runRace(Context::background(), s, [&fired](std::shared_ptr<handTicker> hand, int i) {
    if (i < 2 && fired++ == i) std::thread([hand] { hand->fire(); }).detach();
  });
  EXPECT_EQ(run.out.value, "fast");
  EXPECT_FALSE(run.out.err);
  EXPECT_LT(run.took, 2s) << "the deaf try held the answer";
  // The stalled try is cancelled; the deaf one's success is handed to the drain.
  auto cancelled = run.ended->recvFor(10s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, 0);
  auto late = run.drained->recvFor(10s);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, "late");
}

TEST(Hedged, ACancelFromOutsideEndsTheRaceAtOnce) {
  raceSetup s;
  s.tries = {{0ms, "", "", false, true}};
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  raceRun run = runRace(ctx, s);
  canceller.join();
  EXPECT_EQ(run.out.err.text(), "no answer");
  EXPECT_LT(run.took, 2s);
}

TEST(Hedged, AMayStartCheckThatSaysNoKeepsOneTry) {
  raceSetup s;
  s.tries = {{80ms, "slow but sure"}};
  std::atomic<int> asked{0};
  s.mayStart = [&] {
    asked++;
    return false;
  };
  raceRun run = runRace(Context::background(), s);
  EXPECT_EQ(run.out.value, "slow but sure");
  EXPECT_EQ(run.started, 1);
  EXPECT_GT(asked.load(), 0);
}

// Tries started through an owner's task group end before the group does: a try that lost and
// is still on its way out when the call returns is waited for, never left running on freed
// state; a group that no longer starts tries fails the race at once.
TEST(Hedged, TriesInAnOwnersGroupEndWithItAndAStoppedGroupFailsAtOnce) {
  std::atomic<bool> loserEnded{false};
  {
    TaskGroup group;
    Hedge<std::string> h;
    h.deadline = Clock::now() + 10s;
    h.stagger = 1ms;
    std::atomic<int> n{0};
    h.spawn = [&group](std::function<void()> run) {
      return group.go([run = std::move(run)](const Context&) { run(); });
    };
    h.attempt = [&n, &loserEnded](const Context& c) -> Attempt<std::string> {
      if (n++ == 0) {
        // Deaf to its cancel for a while, as a dial stuck in a system call is.
        (void)c.waitFor(10s);
        std::this_thread::sleep_for(50ms);
        loserEnded = true;
        return {{}, newError("cut off"), false};
      }
      return {"won", {}, true};
    };
    auto got = hedged(Context::background(), std::move(h));
    EXPECT_EQ(got.value, "won");
  }
  EXPECT_TRUE(loserEnded.load());

  TaskGroup stopped;
  stopped.stop();
  Hedge<std::string> h;
  h.deadline = Clock::now() + 30s;
  h.spawn = [&stopped](std::function<void()> run) {
    return stopped.go([run = std::move(run)](const Context&) { run(); });
  };
  h.attempt = [](const Context&) -> Attempt<std::string> { return {"never", {}, true}; };
  auto t0 = Clock::now();
  auto got = hedged(Context::background(), std::move(h));
  EXPECT_TRUE(got.err);
  EXPECT_LT(Clock::now() - t0, 20s);
}

}  // namespace
}  // namespace base
