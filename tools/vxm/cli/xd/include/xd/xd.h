// What other folders may call of the agent-session socket ("xd.sock"): the desk host's agent
// tabs offered to the agent programs and viewers of this computer.
#pragma once

namespace vxm {

struct deskHost;

/// Serves the socket while agent sessions are on, until the host's context ends.
void xdServeSocket(deskHost& h);

}  // namespace vxm
