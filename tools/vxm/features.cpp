// What the program is made of: each feature's commands, and the links the lower folders
// declare and the higher ones answer. A new subsystem adds its line to each list it takes part in.
#include "agents/agents.h"
#include "agents/groupsync.h"
#include "agents/peer.h"
#include "agents/projects.h"
#include "hosttools/hosttools.h"
#include "box/box.h"
#include "connector/acctsync.h"
#include "connector/connector.h"
#include "connector/xdcli.h"
#include "core/commands.h"
#include "core/links.h"
#include "deskhost/deskhost.h"
#include "deskhost/links.h"
#include "git/account.h"
#include "git/git.h"
#include "git/projects.h"
#include "hx/desk.h"
#include "hx/hx.h"
#include "hx/open.h"
#include "moves/moves.h"
#include "panes/panes.h"
#include "runner/runner.h"
#include "service/service.h"
#include "sessions/sessions.h"
#include "shell.h"
#include "tui/tui.h"
#include "xd/lanes.h"
#include "xd/xd.h"

namespace vxm {

void installFeatures() {
  installLinks({
      .desk = &hxDeskLogins(),
      .boxReady = [](client& c, const base::Context& ctx, std::chrono::seconds wait) { return ready(c, ctx, wait); },
      .bugReport = [](client& c, const base::Context& ctx, const std::string& report,
                      const std::string& box) { return bugReport(c, ctx, report, box); },
      .flushBugReports = [](client& c, const base::Context& ctx) { flushBugReports(c, ctx); },
      .loginJoin = loginJoin,
      .devicesTool = devicesTool,
      .gitSetup = gitSetup,
      .githubCmd = githubCmd,
      .githubTUI = githubTUI,
      .relayList = [](const nlohmann::json& rows, bool agents,
                      int64_t at) { return rcListBuild(rcSessionRows(rows, 1000), agents, at); },
  });
  installLaneLinks(xdMovedAwayAt);
  installAccountsSyncLinks({.syncCmd = accountsSyncCmd});
  installHostPeer(peerToolRun);
  installPaneRunner([](client& c, const base::Context& ctx, std::vector<std::string> words) {
    return dispatch(c, ctx, std::move(words));
  });
  installProjectLinks({.startHere = xdStartHere});
  installGitProjectLinks({
      .find = [](client& c, const base::Context&, const std::vector<std::string>& w) { return projectFindCmd(c, w); },
      .adopt = projectAdoptCmd,
  });
  installHxOpener();
  installToolsGitRelay();
  installConnectorServices(movesServices);
  installConnectorHooks({.start = xdMoveLoad, .stop = xdMoveStop});
  installDeskLinks({
      .hxHandle = hxLine,
      .hxUnreadable = hxUnreadableLine,
      .tabGitEnv = hxTabGitEnv,
      .gitRefresh = deskGitRefresh,
      .xdServe = xdServeSocket,
      .firstPrompt = xdFirstPromptFor,
      .groupSync = groupSync,
      .xdPage = xdPageLine,
      .xdDevice = xdThisDevice,
      .panes = newPaneHub,
      .deskReload = deskReloadCmd,
      .browserArgv = withBrowserMCP,
      .webPaneSock = webPaneSock,
  });
}

const std::vector<commandSet>& featureSets() {
  static const std::vector<commandSet> sets = {
      coreCommands(),      boxCommands(),      hxCommands(),      deskhostCommands(), agentsCommands(),
      serviceCommands(),   gitCommands(),      projectCommands(), runnerCommands(),   tuiCommands(),
      connectorCommands(), sessionsCommands(), panesCommands(),
  };
  return sets;
}

}  // namespace vxm
