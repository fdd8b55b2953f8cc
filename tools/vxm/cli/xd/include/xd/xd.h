// What other folders may call of the agent-session socket ("xd.sock"): the desk host's agent
// tabs offered to the agent programs and viewers of this computer.
#pragma once

#include <memory>
#include <string>

namespace vxm {

struct deskHost;
struct deskTab;

/// Serves the socket while agent sessions are on, until the host's context ends.
void xdServeSocket(deskHost& h);
/// Types a session's first prompt into the tab once its program can take it.
void xdFirstPromptFor(deskHost& h, const std::shared_ptr<deskTab>& t, const std::string& prompt);

}  // namespace vxm
