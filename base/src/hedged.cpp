#include "base/hedged.h"

namespace base {

const Error errNoAnswer = newError("no answer");

std::function<void()> startTicker(Clock::duration every, std::function<void()> tick) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Detached: a stop from inside a tick, or a tick that runs long, must not wait on a join.
  std::thread([ctx = ctx, every, tick = std::move(tick)] {
    while (!ctx.waitFor(every)) tick();
  }).detach();
  return cancel;
}

}  // namespace base
