// The "Agents never ask" answer a hook run gives before it reports the event.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/io.h"

namespace vxm {

/// The context an agent gets at its session's start under never-ask: two paragraphs, each one
/// line. `self` is the session's own PROVIDER:SID, `coordinator` the one its questions go to.
std::string noAskStartText(const std::string& self, const std::string& coordinator);

/// With VEXMOOR_NOASK exactly "1" in `env`, answers a "SessionStart" event with the start text
/// as one JSON line on `out`; writes nothing otherwise.
void xdNoAskHookOut(const nlohmann::json& event, const std::vector<std::string>& env, base::Writer& out);

}  // namespace vxm
