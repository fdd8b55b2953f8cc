// What the desk host gets of the desktop chats' commands on this computer: every "h.hx." line
// of the app, and the git settings an agent tab's programs run with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vxm {

struct deskHost;

/// One "h.hx." line of the app: stop on the caller's thread, the rest on a task of the host.
void hxLine(deskHost& h, const std::string& kind, const nlohmann::json& msg);
/// Answers a line that is no JSON object when it names a call (its text may be no UTF-8).
void hxUnreadableLine(deskHost& h, std::string_view line);
/// An agent tab's environment with git pointed at this login's own git settings and the
/// account's service git (nothing added without them). Takes the host's lock.
std::vector<std::string> hxTabGitEnv(deskHost& h, std::vector<std::string> env);

}  // namespace vxm
