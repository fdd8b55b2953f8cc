// The agent-session socket ("xd.sock"): one per serving desk host, with the operations its
// requests perform on the host's agent tabs. Private to this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deskhost/host.h"

namespace vxm {

class xdConn;
struct xdReq;

/// The answer to a "start" on the socket; every member but `ok` is left out when empty.
struct deskSessReply {
  bool ok = false;
  std::string error, id, sid;
  bool titled = false, prompted = false, pinned = false;
  std::string mode, note;
  ojson json() const;
};

/// The socket of one desk host. Its tasks run on the host's task group and hold the socket
/// alive, so it is always made with std::make_shared.
class xdSocket : public std::enable_shared_from_this<xdSocket> {
 public:
  explicit xdSocket(deskHost& host) : h(host) {}

  /// Serves the socket while agent sessions are on, until the host's context ends.
  void xdServe();
  /// Accepts connections until the listener fails or the host ends; each on a task of its own.
  void xdAccept(int listener, int stopFd);
  /// Reads one request, performs it, answers; the connection is closed on every path.
  void xdServeConn(const std::shared_ptr<xdConn>& conn);
  /// The agent tab named "t" and its number, its agent record made on first use; none else.
  std::shared_ptr<deskTab> xdTab(const std::string& id);
  /// The session rows of the agent tabs, by tab number.
  ojson xdList();
  /// Serves one viewer until it leaves or the tab's program ends.
  void xdAttach(const std::shared_ptr<xdConn>& conn, const std::shared_ptr<deskTab>& t, const xdReq& req);
  /// The tab's screen as a frame; none without a screen model.
  std::optional<gFrame> tabFrame(const std::shared_ptr<deskTab>& t);
  /// The frame loop of a frame viewer: differences at most every 33 ms while at most two are
  /// unacknowledged, then the last one and 'x' when the program ends.
  void xdFrames(xdConn& conn, const std::shared_ptr<deskTab>& t, gFrame prev, std::atomic<int64_t>& acked,
                xdSignal& gone, const std::shared_ptr<base::Chan<int>>& done);
  /// Stops the tab's program the way a person would, then closes its terminal. The background
  /// commands found before the stop (none when no program ran); "the session did not stop"
  /// when the program outlived all of it.
  std::pair<std::optional<std::vector<std::string>>, base::Error> xdStopTab(const std::shared_ptr<deskTab>& t);
  /// Opens a new agent tab and starts its program in it: the tab, or why it did not start.
  base::Result<std::shared_ptr<deskTab>> xdStart(const std::string& provider, const std::string& sid,
                                                 const std::string& cwd, const std::string& cfg,
                                                 const std::string& model, const std::string& mode, bool top,
                                                 bool remote, const std::string& title);
  /// The "start" request: a hand-over waiter, or the permission check, the start and its reply.
  ojson xdStartOp(const xdReq& req);
  /// Names, marks top level, pins and prompts a tab a "start" opened; fills its reply.
  deskSessReply xdStarted(const std::shared_ptr<deskTab>& t, const xdReq& req);
  /// Types a new tab's first prompt until a turn began (at most three times, for two minutes).
  void xdFirstPrompt(const std::shared_ptr<deskTab>& t, const std::string& prompt);
  /// Whether the tab's agent began a turn after the snapshot `before`, within `wait`.
  bool xdTurnTaken(const std::shared_ptr<deskTab>& t, const xdAgentInfo& before, std::chrono::milliseconds wait);
  /// "pin", "name" and "promote" of the socket.
  base::Error xdSessOp(const xdReq& req);
  /// The "account" request of a Claude tab.
  ojson xdAccount(const xdReq& req);
  /// The Claude sign-ins offered to a tab.
  /// Asks the person whether a new session may start in a mode that skips their asks.
  bool approveMode(const xdReq& req);
  /// The title of the first tab of the session PROVIDER:ID, when there is one.
  std::optional<std::string> sessionByRef(const std::string& ref);

  deskHost& h;

 private:
  std::atomic<int> conns_{0};  ///< connections being served
};

}  // namespace vxm
