// `vxm sessions`: all of the person's chats and sessions through the service.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "core/commands.h"

namespace vxm {

struct client;

/// `vxm sessions VERB ARGS...`: 0, 1 usage, 3 no token or not sent, 4 refused.
commandResult sessionsCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// The sessions command row and its usage text.
commandSet sessionsCommands();

}  // namespace vxm
