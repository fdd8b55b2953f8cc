// The "Agents never ask" answer a hook run may give before it reports the event.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/io.h"

namespace vxm {

/// Under the never-ask rules, writes the answer to a "SessionStart" event to `out`. Those rules
/// are not in this build, so it writes nothing.
void xdNoAskHookOut(const nlohmann::json& event, const std::vector<std::string>& env, base::Writer& out);

}  // namespace vxm
