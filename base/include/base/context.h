// Cancellation: a Context ends when it is cancelled, when its deadline passes or when its
// parent ends. Every blocking call takes one and returns promptly once it is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

/// The error of a cancelled context.
extern const Error errCanceled;
/// The error of a context whose deadline passed.
extern const Error errDeadline;

using Clock = std::chrono::steady_clock;

class Context {
 public:
  struct State;

  /// A context that never ends.
  static Context background();

  /// True once the context has ended.
  bool done() const;
  /// errCanceled or errDeadline once ended; no error before.
  Error err() const;
  /// The deadline, when this context or an ancestor has one.
  std::optional<Clock::time_point> deadline() const;
  /// Blocks until the context ends or `d` passes; true when it ended.
  bool waitFor(Clock::duration d) const;
  /// Blocks until the context ends.
  void wait() const;
  /// A descriptor that becomes readable when the context ends, for poll loops. Valid as long
  /// as this context (or a copy) lives.
  int fd() const;
  /// Runs `fn` once when the context ends (at once, on this thread, when it already has).
  /// The returned id removes the callback; after removal it is guaranteed not to start. It is
  /// 0 when nothing was kept: the callback ran already, or the context can never end.
  uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(uint64_t id) const;
  /// Runs `fn` once, on the asking thread, the first time anything watches this context: asks
  /// whether it ended (done, err, deadline), waits for it (fd, wait, waitFor, onDone) or makes
  /// a child of it. Work that never looks at its context cannot be cancelled, so what serves
  /// only cancelling can wait until then.
  void onFirstWatch(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  /// The shared state, for the implementation of child contexts.
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  void watched() const;

  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

/// A child that ends when `cancel` is called or the parent ends. Cancelling twice is harmless.
std::pair<Context, CancelFunc> withCancel(const Context& parent);
/// A child that also ends when `d` has passed.
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d);
/// A child that also ends at `t`.
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point t);

/// Waits `d` or until the context ends (its error). Go-style sleep between retries.
Error sleepContext(const Context& ctx, Clock::duration d);

}  // namespace base
