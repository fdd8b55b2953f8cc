// A session's event stream as the agent-session socket and the connector serve it: the reply
// line, the recent or older events, the history marker and state events while it follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agents/record.h"
#include "base/error.h"

namespace vxm {

/// What an event stream needs of its connection and its session's program.
struct xdStreamIO {
  std::function<base::Error(std::string_view)> write;  ///< one or more whole lines
  std::function<void()> watch;                         ///< returns once the client sent a byte or went away
  std::function<void()> unwatch;                       ///< makes a running `watch` return (the stream has ended)
};

/// Serves one "events" request on `io` until it is done, the client goes or a write fails.
/// Without a record: the "not an agent session" refusal.
void xdServeEvents(const xdStreamIO& io, const std::shared_ptr<xdAgent>& ag, int64_t since, int64_t tail,
                   int64_t before, bool follow);

/// The state event of a session: its state, its open prompt, and for "idle" the last turn's
/// tokens, cost and time.
xdEvent xdStateEvent(xdAgent& ag, xdTime now);

}  // namespace vxm
