// A small bounded queue between tasks, with close: Go's buffered channel.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

template <class T>
class Chan {
 public:
  /// `capacity` 0 is treated as 1: a send never waits for a receiver to arrive.
  explicit Chan(size_t capacity = 1) : cap_(capacity ? capacity : 1) {}

  /// Waits for room; false when the queue is closed or the context ended.
  bool send(const Context& ctx, T v) {
    // The hook is registered before the lock: on an ended context it runs at once, and it
    // takes the lock itself.
    uint64_t hook = ctx.onDone([this] { wake(); });
    std::unique_lock lk(mu_);
    while (!closed_ && q_.size() >= cap_ && !ctx.done()) notFull_.wait(lk);
    bool ok = !closed_ && q_.size() < cap_;
    if (ok) {
      q_.push_back(std::move(v));
      notEmpty_.notify_one();
    }
    lk.unlock();
    if (hook) ctx.removeOnDone(hook);
    return ok;
  }

  /// Offers without waiting; false when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  /// Waits for a value; none when closed and drained, or when the context ended.
  std::optional<T> recv(const Context& ctx) {
    uint64_t hook = ctx.onDone([this] { wake(); });
    std::unique_lock lk(mu_);
    while (q_.empty() && !closed_ && !ctx.done()) notEmpty_.wait(lk);
    std::optional<T> out;
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      notFull_.notify_one();
    }
    lk.unlock();
    if (hook) ctx.removeOnDone(hook);
    return out;
  }

  /// Waits for a value at most `d`.
  std::optional<T> recvFor(Clock::duration d) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  /// Ends the queue: senders fail, receivers drain what is left and then get none.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  void wake() {
    std::lock_guard lk(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace base
