// Whether an agent program is at work on a session right now.
#pragma once

#include "agents/sessions.h"

namespace vxm {

/// The row's "activity" now: "working" (or "waiting" on a tool that waits) when it was active
/// in the last 10 minutes, else empty.
void activityNow(otherSession& row);

}  // namespace vxm
