// `vxm xd`: the agent-session service of this computer switched on and off, and agent sessions
// reached here and on the other devices of the group from a terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/providers.h"
#include "agents/sessrow.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "core/commands.h"

namespace vxm {

struct client;

/// The `vxm xd` row.
commandRow xdRow();
/// The help text `vxm xd` prints without arguments.
extern const std::string_view xdHelp;

/// The command with the arguments after "xd".
base::Error xdCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// The key escapes of "keys": \e \n \r \t \xHH, a backslash before any other character stands
/// for that character.
std::string xdUnescape(std::string_view text);
/// The rows as a tree of sessions and the sessions under them; `all` shows the children.
void xdPrintTree(base::Writer& w, const std::vector<rcSessionInfo>& rows, bool all);

/// One listing of a wait: the rows, and whether every source answered (a row missing from a
/// listing that is not whole is no news).
struct xdListing {
  std::vector<rcSessionInfo> rows;
  bool whole = true;
};
using xdLister = std::function<base::Result<xdListing>(const base::Context&)>;
/// Polls the lister until the session reaches the state "--until" names; exit 5 at the timeout.
base::Error xdWaitOn(const base::Context& ctx, client& c, const std::vector<std::string>& args, const xdLister& list);
/// Opens an agent session in this computer's desktop app.
base::Error xdStartHere(client& c, const std::vector<std::string>& args);
/// The folder "start here" sends: absolute, an empty text when it cannot be made so.
std::string hereCwd(const std::string& folder);
/// Whether a move to the device may go on for the provider's sessions.
base::Error xdLoginVerdict(const std::string& targetName, const std::string& targetSlug, const std::string& provider,
                           const std::vector<providerState>& rows);

/// The desktop app's tab sessions through the agent-session socket; none when it did not answer.
std::optional<std::vector<rcSessionInfo>> xdDeskTabs();

}  // namespace vxm
