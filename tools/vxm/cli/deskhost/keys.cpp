// The keys waiting for a tab.
#include "deskhost/host.h"

namespace vxm {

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
