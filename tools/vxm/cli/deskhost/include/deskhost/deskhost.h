// What other folders may call of the desk host: the `vxm desk-host` command and its state
// folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/commands.h"
#include "core/deskstate.h"

namespace vxm {

/// This program's build time, Unix seconds; 0 when unknown. Worked out once.
int64_t deskBuilt();
/// "2026-12-01 14:07Z" for a time above 0, else "unknown".
std::string deskBuiltWords(int64_t t);

struct client;

/// `vxm desk-host`: the keeper with VXM_DESK_KEEPER=1; with VEXMOOR_DESK_NO_KEEP set, the host
/// itself on the client's standard streams until the app closes its end or `ctx` ends (a
/// signal); otherwise the shim that relays the client's streams to the keeper.
base::Error deskHostCmd(client& c, const base::Context& ctx);

/// The desk host's command rows: `vxm desk-host` (hidden: it has no usage text) and `vxm desk`.
commandSet deskhostCommands();

}  // namespace vxm
