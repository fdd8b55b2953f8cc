// The browser panes' side of the desk host: the pane socket agent programs reach the person
// through, and the `vxm attention` command that asks them to look.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/commands.h"

namespace vxm {

struct deskHost;
struct deskPanes;

/// The pane hub of a desk host (served by the host's `panes` link).
std::shared_ptr<deskPanes> newPaneHub(deskHost& h);

/// The element an attention request points at, in page coordinates, and the visible size.
struct paneRect {
  double X = 0, Y = 0, W = 0, H = 0, VW = 0, VH = 0;
};

/// What a client asks of `paneAttention`: the text, whether to wait, the seconds (0: no limit).
struct paneAsk {
  std::string text, where;
  bool wait = true;
  int64_t timeout = 0;
  int64_t ctab = 0;
  std::optional<paneRect> rect;
};

/// `VEXMOOR_PANE_SOCK` when set, else the socket in the agent-session folder.
std::string paneSockPath();
/// Asks the person through the pane socket: the answer line to print, or why not.
base::Result<std::string> paneAttention(const paneAsk& ask);
/// Asks the app to open this agent tab's pane on Chrome tab `ctab`; nothing comes back.
void paneShow(int64_t ctab);

/// `vxm attention`.
commandSet panesCommands();

}  // namespace vxm
