// The browser panes' side of the desk host: the pane socket agent programs reach the person
// through, and the `vxm attention` command that asks them to look.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/commands.h"

namespace vxm {

struct client;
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
/// Asks the person through the pane socket: the answer line to print, or why not. The end of
/// `ctx` stops the wait: the request ends as when the asker hangs up.
base::Result<std::string> paneAttention(const paneAsk& ask, const base::Context& ctx = base::Context::background());
/// Asks the app to open this agent tab's pane on Chrome tab `ctab`; nothing comes back.
void paneShow(int64_t ctab);

/// The runtime folder: VEXMOOR_TERM_RUNTIME_DIR when set, else the terminal windows' socket folder.
std::string deskRuntimeDir();
/// A desktop app found by its socket.
struct deskApp {
  int64_t Pid = 0;
  std::string Exe, App, Sock;
};
/// One exchange on an app socket: the answer up to its first NUL, or why none came.
base::Result<std::string> deskAsk(const std::string& path, const std::string& line, std::chrono::milliseconds limit);
/// The desktop apps whose sockets answer "info" in the runtime folder.
std::vector<deskApp> deskApps();
/// What an app's answer to a reload means: what to print (empty for nothing) and the failure.
struct deskReloadOutcome {
  std::string out;
  base::Error err;
};
deskReloadOutcome deskReloadAnswer(const std::string& answer, int64_t pid, bool asJSON);
/// `vxm desk reload` (the arguments after "reload").
base::Error deskReloadCmd(client& c, const std::vector<std::string>& args);

/// Runs one vxm command line (the words after the program name) on a client: its exit code.
using commandRunner = std::function<int(client&, const base::Context&, std::vector<std::string>)>;
/// The shell's dispatcher, for the tools that run vxm's own commands; installed once at start.
void installPaneRunner(commandRunner run);

/// The web-pane socket: VEXMOOR_WEB_PANE_SOCK when set, else "web-pane.sock" in the runtime folder.
std::string webPaneSock();
/// An agent program's command line with the browser tools server set up for desk tab `tab`
/// (Claude Code and Codex; other programs' words come back as they are).
std::vector<std::string> withBrowserMCP(std::vector<std::string> words, const std::string& provider, int64_t tab,
                                        const std::string& paneSock, bool noAsk);

/// `vxm attention`, `vxm mcp` and `vxm browser-mcp`.
commandSet panesCommands();

}  // namespace vxm
