// What the desk host asks of the features that stand on it: the desktop chats' commands (hx)
// and the agent-session socket (xd). The desk host may not include them, so it declares here
// what it needs; the program shell installs their answers once at start, before any host runs.
// Without them the host works alone: "h.hx." and "h.xd." lines go unanswered, agent tabs get no
// git settings of the account, no socket is served and push notices name no device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/sessions.h"
#include "agents/usage.h"
#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;
struct deskHost;
struct deskTab;

/// The browser-pane hub of one host: its socket for agent programs and the app's "h.pane." lines.
struct deskPanes {
  virtual ~deskPanes() = default;
  /// Serves the pane socket until the host ends.
  virtual void run() = 0;
  /// One "h.pane." line of the app.
  virtual void line(const std::string& kind, const nlohmann::json& msg) = 0;
  /// The socket path agent tabs are told.
  virtual std::string sockPath() = 0;
};

struct deskLinks {
  /// Every "h.hx." line of the app.
  std::function<void(deskHost&, const std::string& kind, const nlohmann::json& msg)> hxHandle;
  /// A line that is no JSON object: answered when it names a call.
  std::function<void(deskHost&, std::string_view line)> hxUnreadable;
  /// An agent tab's environment with git pointed at this login's own git settings and the
  /// account's service git (nothing added without them).
  std::function<std::vector<std::string>(deskHost&, std::vector<std::string> env)> tabGitEnv;
  /// Refreshes the client's service git account, its command shims and the global git settings
  /// (run in a task of its own at the host's start and at each account change).
  std::function<void(client&, const base::Context&)> gitRefresh;
  /// Serves the agent-session socket while agent sessions are on, until the host ends.
  std::function<void(deskHost&)> xdServe;
  /// Types a session's first prompt into the tab once its program can take it.
  std::function<void(deskHost&, const std::shared_ptr<deskTab>&, const std::string& prompt)> firstPrompt;
  /// One device-group sync of the account list and the view code; its result object.
  std::function<nlohmann::ordered_json(client&, const base::Context&, const std::vector<otherSession>&,
                                       const usageDoc&)>
      groupSync;
  /// Every "h.xd." line of the app: the Agents page's calls to the person's other devices.
  /// Returns at once; the answers come later through `send`.
  std::function<void(deskHost&, const std::string& kind, const nlohmann::json& msg)> xdPage;
  /// This device's id and name in its device group; empty texts when it has none.
  std::function<std::pair<std::string, std::string>(deskHost&)> xdDevice;
  /// The host's pane hub; the host holds it for its life.
  std::function<std::shared_ptr<deskPanes>(deskHost&)> panes;
  /// `vxm desk reload` with the arguments after its word.
  std::function<base::Error(client&, const std::vector<std::string>&)> deskReload;
  /// An agent program's command line with the browser tools set up for its tab (words,
  /// provider, tab id, pane socket, no-ask).
  std::function<std::vector<std::string>(std::vector<std::string>, const std::string&, int64_t, const std::string&,
                                         bool)>
      browserArgv;
  /// Where the desktop app's browser pane listens.
  std::function<std::string()> webPaneSock;
};

/// Installs the links; called once by the program shell before any host starts.
void installDeskLinks(deskLinks l);
const deskLinks& deskLinksNow();

}  // namespace vxm
