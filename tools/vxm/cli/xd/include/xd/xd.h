// What other folders may call of the agent-session socket ("xd.sock"): the desk host's agent
// tabs offered to the agent programs and viewers of this computer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace vxm {

struct deskHost;
struct deskTab;

/// Serves the socket while agent sessions are on, until the host's context ends.
void xdServeSocket(deskHost& h);
/// Types a session's first prompt into the tab once its program can take it.
void xdFirstPromptFor(deskHost& h, const std::shared_ptr<deskTab>& t, const std::string& prompt);
/// An "h.xd." line of the app: an "h.xd.call" with a valid id is performed on a task of the
/// host and answered with "h.xd.reply"; anything else is ignored. Returns at once.
void xdPageLine(deskHost& h, const std::string& kind, const nlohmann::json& msg);
/// This device's id and name in its device group; empty texts when it is no member.
std::pair<std::string, std::string> xdThisDevice(deskHost& h);

}  // namespace vxm
