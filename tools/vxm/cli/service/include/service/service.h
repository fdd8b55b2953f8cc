// The service's own features on the command line: approval cards, bug reports with the
// console's offline queue, social connections, shared chats, agent rooms, the sidebar and
// usage. Other folders see only the commands, the console's bug-report path and the two
// text filters every printed or filed text passes through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "core/commands.h"

namespace vxm {

struct client;

/// The rows, usage texts and help topics of ask, bug, social, room, sidebar and usage.
commandSet serviceCommands();

/// Text from the service made safe for the person's terminal: no ESC, no other C0 control
/// but tab and line feed, no DEL, no C1 control, no bidirectional override or isolate;
/// invalid UTF-8 becomes U+FFFD. Everything else stays as it is.
std::string termClean(std::string_view s);

/// Every text inside `v` with the known tokens (8 bytes or more) and the secrets that look
/// like tokens or keys replaced; keys, numbers and the other values stay as they are.
void scrub(nlohmann::json& v, const std::vector<std::string>& known);
/// One text through the same rules.
std::string scrubText(std::string_view s, const std::vector<std::string>& known);

/// The console's bug report (the base64 JSON after "R;"): posts it, or keeps it in the
/// offline queue, and gives the OSC 7712 answer for the box. Never fails.
std::string bugReport(client& c, const base::Context& ctx, const std::string& report, const std::string& box);
/// Posts the queued reports, oldest first, and gives how many were posted; stops at the first
/// that cannot be posted. Runs of it in any process take turns.
int flushBugReports(client& c, const base::Context& ctx);

}  // namespace vxm
