// Tasks that end with their owner: a group of threads that share one Context and are all
// joined when the group stops, so no task outlives the object that started it.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace base {

class TaskGroup {
 public:
  /// The tasks' Context is a child of `parent`: it ends when the group stops or the parent ends.
  explicit TaskGroup(const Context& parent = Context::background());
  /// Stops the group (cancels its Context and joins every task).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts `fn` on a thread of its own with the group's Context. False (and `fn` not run)
  /// once the group has stopped.
  bool go(std::function<void(const Context&)> fn);
  /// What every task is given: ends at `stop` or with the parent.
  const Context& context() const { return ctx_; }
  /// Waits until every task has ended by itself, at most `d`; true when none runs.
  bool waitFor(Clock::duration d);
  /// Cancels the tasks' Context, then joins every task; later `go` calls start nothing.
  /// Never call it from a task of the same group.
  void stop();
  /// How many tasks are running.
  size_t running() const;

 private:
  struct task {
    std::jthread thread;
    bool done = false;
  };
  void reapLocked(std::list<task>& out);

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<task> tasks_;
  size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace base
