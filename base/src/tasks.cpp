/*
 * Runs functions on their own threads under one cancellable context and joins them when the group
 * stops. mu_ guards the task list, the running count and the stopped flag; cv_ wakes waitFor as
 * tasks end.
 */
#include "base/tasks.h"

namespace base {

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::background()) {
  auto [c, cancel] = withCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { stop(); }

void TaskGroup::reapLocked(std::list<task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

bool TaskGroup::go(std::function<void(const Context&)> fn) {
  std::list<task> ended;  // joined outside the lock, when this function returns
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  reapLocked(ended);
  tasks_.emplace_back();
  task* t = &tasks_.back();
  running_++;
  // go still holds mu_ here, so even an instant task cannot set done before its thread handle is
  // stored.
  t->thread = std::jthread([this, t, fn = std::move(fn)] {
    fn(ctx_);
    std::lock_guard done(mu_);
    t->done = true;
    running_--;
    cv_.notify_all();
  });
  return true;
}

bool TaskGroup::waitFor(Clock::duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return running_ == 0; });
}

void TaskGroup::stop() {
  cancel_();
  std::list<task> all;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // The joins below must run without mu_, because each ending task takes it.
    all.splice(all.end(), tasks_);
  }
  for (task& t : all)
    if (t.thread.joinable()) t.thread.join();
}

size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace base
