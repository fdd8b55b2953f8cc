// What the desk sessions decide about a session's title.
#pragma once

#include <string>

namespace vxm {

/// True when the title, trimmed, is empty or only names the agent program (its short name,
/// its display name or its id, in any letter case).
bool bareAgentTitle(const std::string& title, const std::string& provider);

}  // namespace vxm
