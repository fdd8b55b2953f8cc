// The desk host's threads and the keys waiting for a tab.
#include "deskhost/host.h"

namespace vxm {

void taskGroup::reapLocked(std::vector<std::jthread>& out) {
  for (auto& t : done_) out.push_back(std::move(t));
  done_.clear();
}

void taskGroup::go(std::function<void()> fn) {
  std::vector<std::jthread> finished;
  {
    std::lock_guard lk(mu_);
    reapLocked(finished);
    auto it = live_.emplace(live_.end());
    // The thread moves its own entry to done_ under the lock, which is held here until the
    // entry holds the thread.
    *it = std::jthread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard lk2(mu_);
      done_.splice(done_.end(), live_, it);
      cv_.notify_all();
    });
  }
  for (auto& t : finished) t.join();
}

void taskGroup::wait() {
  for (;;) {
    std::vector<std::jthread> finished;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !done_.empty() || live_.empty(); });
      reapLocked(finished);
      if (finished.empty() && live_.empty()) return;
    }
    for (auto& t : finished) t.join();
  }
}

bool keyQueue::push(std::string b, bool& firstDrop) {
  firstDrop = false;
  std::lock_guard lk(mu_);
  if (closed_) return false;
  if (bytes_ + b.size() > limit_) {
    firstDrop = !dropping_;
    dropping_ = true;
    return false;
  }
  dropping_ = false;
  bytes_ += b.size();
  q_.push_back(std::move(b));
  cv_.notify_one();
  return true;
}

std::optional<std::string> keyQueue::pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return std::nullopt;
  std::string b = std::move(q_.front());
  q_.pop_front();
  bytes_ -= b.size();
  return b;
}

void keyQueue::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  q_.clear();
  bytes_ = 0;
  cv_.notify_all();
}

}  // namespace vxm
