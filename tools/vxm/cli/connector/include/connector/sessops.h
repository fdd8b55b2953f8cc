// The session-ops worker of `vxm device watch`: the service's requests to act on this
// computer's agent sessions, each claimed and answered with this device's signature.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "deskhost/desksess.h"

namespace vxm {

struct client;
class rcLocal;

/// The signed text of a claim or result: OK is "-" in a claim, "1" or "0" in a result.
std::string sessOpMessage(const std::string& id, const std::string& phase, const std::string& dev, const char* ok,
                          int64_t ts);
/// One claim or result, signed now.
base::Error sessOpPost(client& c, const base::Context& ctx, rcLocal& r, const std::string& dev, const std::string& id,
                       bool ok, const std::string& phase, const std::string& text);
/// Whether this computer may run the operation: (allowed, the refusal otherwise).
std::pair<bool, std::string> sessOpCheck(client& c, const base::Context& ctx, rcLocal& r, const sessOpDue& op);
/// Claim, check, run, answer and log one operation.
void sessOpDo(client& c, const base::Context& ctx, rcLocal& r, const std::string& dev, sessOpDue op);
/// One poll (holding up to 25 s, or not at all with `once`) and its operations; true when
/// there was at least one.
base::Result<bool> sessOpsPass(client& c, const base::Context& ctx, bool once);
/// Passes until the context ends, waiting 5 s doubling to 300 s after failed ones.
void sessOpsWatch(client& c, const base::Context& ctx);

}  // namespace vxm
