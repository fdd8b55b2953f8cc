// What other folders may call of the desk host: the `vxm desk-host` command and its state
// folder.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/commands.h"

namespace vxm {

struct client;

/// `vxm desk-host`: with VEXMOOR_DESK_NO_KEEP set, the host itself on the client's standard
/// streams until the app closes its end or `ctx` ends (a signal); the keeper and shim roles
/// are not in this build.
base::Error deskHostCmd(client& c, const base::Context& ctx);

/// The desk state folder: VEXMOOR_ZEZAZE_DIR when set and not empty, else
/// ~/.config/vexmoor/zezaze, else "zezaze" in the config folder. Only computed, never made.
std::string deskStateDir();

/// The desk host's command row (a hidden command: it has no usage text).
commandSet deskhostCommands();

}  // namespace vxm
