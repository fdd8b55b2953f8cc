// What other folders may call of the local agent programs: the provider table and detection,
// the session listing, WSL, and the `vxm others` command.
#pragma once

#include <string>
#include <vector>

#include "agents/providers.h"
#include "agents/record.h"
#include "agents/sessions.h"
#include "agents/wsl.h"
#include "base/error.h"
#include "core/commands.h"

namespace vxm {

struct client;

/// `vxm others ...` with the arguments after "others".
base::Error othersCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);

/// The rows and usage texts of `vxm others`.
commandSet agentsCommands();

}  // namespace vxm
