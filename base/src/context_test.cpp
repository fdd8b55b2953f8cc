/*
 * Tests how contexts end, wait and report their first use, and how channels behave with a context
 * that ends. Timed tests use short delays against much longer limits, so a slow machine does not
 * fail them while a missed wake-up does. Threads are joined before shared results are read or go
 * out of scope.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>
#include <thread>

#include "base/chan.h"
#include "plat/fd.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenButNotParent) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrand] = withCancel(child);
  // Ends the middle of a three-level chain, to show that the end goes down to the grandchild and
  // not up to the parent.
  cancelChild();
  cancelChild();  // twice is harmless
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), errCanceled));
  EXPECT_FALSE(parent.done());
  cancelParent();
  EXPECT_TRUE(parent.done());
}

TEST(Context, BackgroundKeepsNoHookAndItsChildrenStillEnd) {
  bool ran = false;
  // The id 0 means nothing was stored, and removing id 0 must then be a harmless no-op.
  EXPECT_EQ(Context::background().onDone([&] { ran = true; }), 0u);
  Context::background().removeOnDone(0);
  auto [child, cancel] = withCancel(Context::background());
  bool childRan = false;
  // A child of the background is an ordinary context, so it does store the callback and run it on
  // cancel.
  EXPECT_NE(child.onDone([&] { childRan = true; }), 0u);
  cancel();
  EXPECT_TRUE(childRan);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineEndsWithDeadlineErrorAndWakesPollers) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  int fd = ctx.fd();
  int fds[] = {fd};
  // The limit of 5000 is far beyond the 30 ms deadline, so only the context's own event can end
  // this poll in time.
  EXPECT_EQ(plat::pollReadable(fds, 5000), 0);
  // The reason is set before the event is signalled, under one lock, so a woken poller can read it
  // straight away.
  EXPECT_TRUE(is(ctx.err(), errDeadline));
  // A child inherits the earlier deadline.
  auto [late, c2] = withTimeout(ctx, 1h);
  // No wait is needed: hooking onto an ended parent ends the child before withTimeout returns.
  EXPECT_TRUE(late.done());
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Captures its own copy of the cancel function, which ends the shared state whichever copy is
  // called.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  Error e = sleepContext(ctx, 10s);
  EXPECT_TRUE(is(e, errCanceled));
  // Half the requested sleep, well above the 20 ms after which cancel comes.
  EXPECT_LT(Clock::now() - start, 5s);
  // An undisturbed sleep returns an empty error.
  EXPECT_FALSE(sleepContext(Context::background(), 1ms));
}

TEST(Context, FirstWatchRunsOnceAtTheFirstLookOfAnyKind) {
  // The child entry looks through its parent's deadline and onDone, so creating a child counts as
  // a look.
  const std::vector<std::pair<const char*, std::function<void(const Context&)>>> looks = {
      {"done", [](const Context& c) { (void)c.done(); }},
      {"err", [](const Context& c) { (void)c.err(); }},
      {"deadline", [](const Context& c) { (void)c.deadline(); }},
      {"waitFor", [](const Context& c) { (void)c.waitFor(0ms); }},
      {"fd", [](const Context& c) { (void)c.fd(); }},
      {"onDone", [](const Context& c) { c.removeOnDone(c.onDone([] {})); }},
      {"child", [](const Context& c) { (void)withTimeout(c, 1h); }},
  };
  for (const auto& [name, look] : looks) {
    // Each look gets a fresh context, since the function runs once in a context's life unless set
    // again.
    auto [ctx, cancel] = withCancel(Context::background());
    int runs = 0;
    ctx.onFirstWatch([&runs] { runs++; });
    cancel();  // ending it is not looking at it
    EXPECT_EQ(runs, 0) << name;
    // The second look and the done call after it must not run the function again.
    look(ctx);
    look(ctx);
    (void)ctx.done();
    EXPECT_EQ(runs, 1) << name;
  }
}

TEST(Context, FirstWatchFromManyThreadsRunsOnce) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> runs = 0;
  ctx.onFirstWatch([&runs] { runs++; });
  std::vector<std::jthread> lookers;
  for (int i = 0; i < 8; i++) lookers.emplace_back([c = ctx] { (void)c.done(); });
  // Destroying the jthreads joins them. This has to come before the count is read, because a
  // thread that loses the race returns without waiting for the function.
  lookers.clear();
  EXPECT_EQ(runs.load(), 1);
  cancel();
}

TEST(Chan, BoundedSendRecvAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  // Both places are taken, so a send that does not wait is refused.
  EXPECT_FALSE(ch.trySend(3));
  auto [ctx, cancel] = withCancel(Context::background());
  // This send may have to wait until the recv below makes room.
  std::jthread t([&] { EXPECT_TRUE(ch.send(ctx, 3)); });
  EXPECT_EQ(ch.recv(ctx), 1);
  // Joining first makes sure that 3 is queued before the channel closes.
  t.join();
  ch.close();
  // Closing keeps what is queued: 2 and 3 still come out in order, and only then does recv give
  // nothing.
  EXPECT_EQ(ch.recv(ctx), 2);
  EXPECT_EQ(ch.recv(ctx), 3);
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  EXPECT_FALSE(ch.send(ctx, 4));
}

TEST(Chan, RecvAndSendGiveUpWhenContextEnds) {
  Chan<int> ch(1);
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  // Nothing is ever sent before this, so only the 20 ms deadline can end the wait.
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  // Already ended before the call: no wait, no self-deadlock.
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  EXPECT_TRUE(ch.send(ctx, 1));  // room: an ended context does not refuse it
  // The one place is taken and the context has ended, so the send gives up instead of waiting for
  // room.
  EXPECT_FALSE(ch.send(ctx, 2));
  EXPECT_EQ(ch.recv(ctx), 1);  // a queued value is still handed out
}

}  // namespace
}  // namespace base
