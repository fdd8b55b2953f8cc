/*
 * Checks that a TaskGroup joins its tasks on destruction, passes a parent's cancellation down,
 * counts out tasks that end unaided, and refuses work once stopped.
 */
#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; i++)
      ASSERT_TRUE(g.go([&](const Context& ctx) {
        ctx.wait();
        ended++;
      }));
    EXPECT_EQ(g.running(), 4u);
    // All four tasks block in ctx.wait(), so the 20 ms run out with the count still at 4.
    EXPECT_FALSE(g.waitFor(20ms));
  }  // the destructor stops the group: every task has ended before it returns
  EXPECT_EQ(ended.load(), 4);
}

TEST(TaskGroup, TasksThatEndByThemselvesAreWaitedForAndReaped) {
  TaskGroup g;
  Chan<int> out(100);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(g.go([&out, i](const Context&) { out.trySend(i); }));
  EXPECT_TRUE(g.waitFor(5s));
  EXPECT_EQ(g.running(), 0u);
  int n = 0;
  while (out.tryRecv()) n++;
  EXPECT_EQ(n, 50);
  // Waiting for the tasks does not cancel the group's context.
  EXPECT_FALSE(g.context().done());
}

TEST(TaskGroup, TheParentEndsTheTasksAndAStoppedGroupStartsNothing) {
  auto [parent, cancel] = withCancel(Context::background());
  TaskGroup g(parent);
  std::atomic<bool> saw{false};
  ASSERT_TRUE(g.go([&](const Context& ctx) {
    ctx.wait();
    saw = true;
  }));
  cancel();
  EXPECT_TRUE(g.waitFor(5s));
  EXPECT_TRUE(saw);
  g.stop();
  g.stop();  // twice is harmless
  bool ran = false;
  EXPECT_FALSE(g.go([&](const Context&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// A task may start another task of its own group; both end with the group.
TEST(TaskGroup, ATaskStartsAnother) {
  std::atomic<int> ended{0};
  {
    // The loop below waits until both tasks count as running; otherwise the destructor could stop
    // the group before the inner go, leaving ended at 1.
    TaskGroup g;
    ASSERT_TRUE(g.go([&](const Context& ctx) {
      g.go([&](const Context& inner) {
        inner.wait();
        ended++;
      });
      ctx.wait();
      ended++;
    }));
    while (g.running() < 2) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace base
