// The connector: the background process that keeps this computer reachable by the person's
// other devices through the relay (`vxm remote daemon`), and what the services it dispatches
// to may use of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/tasks.h"
#include "connector/grants.h"
#include "connector/sessions.h"
#include "core/commands.h"
#include "remote/channel.h"
#include "remote/remote.h"

namespace vxm {

struct client;

/// The `vxm remote` row.
commandSet connectorCommands();

/// One service a peer is driving on this device: a row of "active.json".
struct rcActive {
  std::string Conn, Peer, PeerName, Svc, Detail, Origin;
  int64_t Since = 0;
  bool Detached = false;
};

/// The answer every handler gives once, before any data of its own: an error writes
/// {"ok":false,"error":TEXT} and gives false; none writes {"ok":true} and gives whether it went.
using rcReplyFn = std::function<bool(const base::Error&)>;

class rcDaemon;
class rcBroker;
/// A service handler of another subsystem: (channel, peer, reply, request); returns when the
/// service has ended.
using rcHandler = std::function<void(rcDaemon&, noiseConn&, const groupDevice&, const rcReplyFn&, rcRequest&)>;
/// The handlers the connector dispatches to besides its own, by service name.
using rcServices = std::map<std::string, rcHandler>;
/// Names the function that makes them; it runs when a connector first looks a service up.
/// Installed once at start, before any connector runs.
void installConnectorServices(rcServices (*make)());
/// What another part does at each connector's start (after the start is logged, before any
/// dial is accepted) and at its stop (once no dial is taken any more, before the connector's
/// state goes). Installed once at start, before any connector runs.
struct connectorHooks {
  std::function<void(rcDaemon&)> start, stop;
};
void installConnectorHooks(connectorHooks hooks);

/// The connector's state, one per connector process.
class rcDaemon {
 public:
  rcDaemon(client& c, std::unique_ptr<rcLocal> view, const base::Context& parent);
  ~rcDaemon();
  rcDaemon(const rcDaemon&) = delete;
  rcDaemon& operator=(const rcDaemon&) = delete;

  client& c;
  std::unique_ptr<rcLocal> r;
  /// Ends when the connector stops.
  base::Context ctx;

  void stop();
  void controlLoop();
  /// One control connection; the error that ended it.
  base::Error controlOnce();
  void watchSwitch();
  /// Whether this connector's folder or its pid file was removed or replaced.
  bool folderGone();
  void groupLoop();
  base::Error syncLog();
  bool selfGone();
  void selfRevoked();
  void enforceGroup();

  /// One line in "daemon.log".
  void logf(const std::string& line);
  /// One notice to the person at this computer.
  void notify(const std::string& title, const std::string& text);

  // Accepting and serving dials.
  /// Answers one dial that came by the relay path the service vouches for: the share `grant`
  /// it came through, else the sign-in `login` that dialled (both empty: a relay that vouches
  /// for neither).
  void accept(const std::string& conn, const std::string& login, const std::string& grant);
  void serve(noiseConn& conn, const groupDevice& d, rcRequest& req);
  /// Records a service; the function it gives ends the record with the bytes moved.
  std::function<void(int64_t, int64_t)> begin(const groupDevice& d, const std::string& detail, bool driving,
                                              const rcRequest& req);
  void auditLine(const std::string& ev, const std::string& peer, const std::string& peerName, const std::string& svc,
                 std::string detail, int64_t in, int64_t out, int64_t ms);
  void writeActive();
  int activeCount();
  base::Error checkAgent(const rcRequest& req);
  std::vector<nlohmann::json> auditTail(int64_t n);
  std::function<void()> memberTrack(const groupDevice& d, const rcStreamPtr& s);
  /// A failed or unknown handshake that came by this relay path.
  void noteBad(const std::string& path);
  /// Why dials of this relay path are dropped for their failed handshakes; empty when not.
  std::string tooManyBad(const std::string& path);
  /// How an audit line names a caller known only by its relay path.
  std::string pathName(const std::string& path);
  /// Writes a refusal for a limit ("refused", within the ten a minute of `key`).
  void limitRefused(const std::string& key, const std::string& name, const std::string& svc, const std::string& detail);
  /// Whether one more refusal of this device is written down (ten a minute); the refusals
  /// left out of a minute that ended get one summary line.
  bool refusedAllow(const std::string& device, const std::string& name);
  /// Writes the summary of a minute that ended with refusals left out.
  void flushRefused();
  /// This device's own name in the group.
  std::string ownName();
  /// One of `most` places of `key`: false when all are taken.
  bool takeSlot(std::map<std::string, int>& counts, const std::string& key, int most);
  void giveSlot(std::map<std::string, int>& counts, const std::string& key);
  bool logLook(const groupDevice& d, const std::string& svc);
  void fetchMail();
  void joinChanged(const std::string& req, const std::string& name, const std::string& state);
  void writePending(const nlohmann::json& pending, const nlohmann::json& added, bool autoOwn);
  void serveNamed(noiseConn& conn, const groupDevice& d, const rcRequest& req, const rcReplyFn& reply);

  // Shares of this computer ("grants.json").
  base::Error saveGrants(const std::vector<rcGrant>& list);
  /// The share holder whose Noise key this is: a live share whose maker is still a member.
  std::optional<groupDevice> grantPeer(const std::string& noise);
  /// Stores a share a member made; "bad grant" or "that key is already in the group".
  base::Error addGrant(const groupDevice& caller, const rcGrant& share);
  /// Ends one share: its streams, its sessions, its home and its record; whether it was stored.
  bool endGrant(const std::string& id, const std::string& reason);
  /// Ends the shares whose time is up, once a second until the connector stops.
  void grantLoop();
  /// Whether a share holder may make this request; a "sessions" share's new session is
  /// rewritten to run in its own home.
  base::Error grantAllowed(const groupDevice& d, rcRequest& req);
  /// Counts one more open stream of a share: false for a fifth; the function ends the count.
  std::pair<std::function<void()>, bool> grantTrack(const groupDevice& d, const rcStreamPtr& s);
  void applyGrantMail();
  void grantReconcile();
  /// Ends the shares whose maker is no longer a member.
  void endMakerless();
  void serveGrantService(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req);

  // The terminals, jobs and session lists other devices reach.
  std::unique_ptr<rcBroker> broker;
  void serveTerm(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req);
  void serveTabTerm(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req);
  void serveJob(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req);
  void serveVxmd(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req);
  void serveSessions(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req);
  void serveSessionKill(noiseConn& conn, const groupDevice& d, const rcReplyFn& reply, rcRequest& req);
  /// Every session row of this device, newest first.
  std::vector<rcSessionInfo> listSessions();
  std::vector<rcSessionInfo> extraSessions();
  std::vector<rcSessionInfo> xdTabList();
  /// Sends the relay's list line until `done` ends or a send fails.
  void listLoop(const base::Context& done, const std::function<base::Error(std::string_view)>& send);

  std::mutex mu;  // active, online, badAt, badOf, proven, refused, refusedAt, looked
  std::map<std::string, rcActive> active;
  std::optional<std::vector<std::string>> online;

 private:
  friend base::Error runDaemon(client& c, const base::Context& ctx);
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  std::pair<uint64_t, uint64_t> dirID_{}, pidID_{};  // device and inode at the start
  std::vector<base::Clock::time_point> badAt_;
  std::map<std::string, std::vector<base::Clock::time_point>> badOf_;  // by relay path
  std::map<std::string, base::Clock::time_point> proven_;              // relay paths a known key came by
  static constexpr int kRefusalsLogged = 10;
  // By device, or by relay path for a caller not proven yet: its name, refusals.
  std::map<std::string, std::pair<std::string, int>> refused_;
  base::Clock::time_point refusedAt_{};
  std::vector<std::pair<std::string, std::pair<std::string, int>>> takeRefusedLocked(base::Clock::time_point now);
  void refusedSummary(const std::string& id, const std::string& name, int n);
  std::map<std::string, int> greetingsOf_, greetWaitingOf_, streamsOf_;  // under mu
  std::map<std::string, base::Clock::time_point> looked_;
  std::mutex grantMu_;
  std::map<rcStream*, std::pair<std::weak_ptr<rcStream>, std::string>> memberConns_;
  std::map<std::string, std::map<rcStream*, std::weak_ptr<rcStream>>> grantConns_;  // by share id
  std::mutex activeMu_, auditMu_, logMu_;
  std::atomic<int64_t> greeting_{0}, greetWaiting_{0};
  std::atomic<int32_t> streams_{0};
  std::atomic<int64_t> nextID_{0};
  std::atomic<int64_t> downAt_{0};
  std::atomic<int32_t> connects_{0};
  std::atomic<bool> revoking_{false};
  std::mutex workMu_;
  std::condition_variable workCv_;
  int work_ = 0;
};

/// One line of the relay on the control link, as the connector acts on it.
struct relayEvent {
  std::string t, id, conn, from, why, req, name, state;
  std::string login, grant;                        ///< "dial": the sign-in that dialled and the share it came through
  std::optional<std::vector<std::string>> online;  ///< "ok" and "presence"; none when absent
  bool lists = false;
  std::optional<bool> relay;  ///< "ok": none leaves the relay flag as it was
};
/// The fields of a relay line; fields of another type count as absent.
relayEvent readRelayEvent(const nlohmann::json& line);

/// How the connector dispatches a service name: "named" (x/NAME), "bad name" (x/ with an
/// empty name or one holding "/", "\" or "."), "own" (answered by the connector), "handler"
/// (another part's handler is installed), "elsewhere" (another part's, not in this build) or
/// "unknown".
std::string serviceKind(const std::string& svc);

/// The command of a new terminal session.
std::vector<std::string> newSessionArgv(const rcRequest& req);

/// `vxm remote daemon`: runs the connector until it stops.
base::Error runDaemon(client& c, const base::Context& ctx);

/// The pid in a pid file; 0 when missing or not a number.
long long readPid(const std::string& path);
/// The program file of that process; empty when it cannot be examined.
std::string daemonExe(long long pid);
/// Whether the process is a connector of this program that started before its pid file was
/// written (so a reused pid is never taken for it).
bool daemonIsOurs(long long pid, const std::string& pidFile);
/// Force-stops the connector its pid file names, only when it is ours; whether it did.
bool stopConnector(rcLocal& r);
/// The build time "daemon.build" holds; 0 when missing or not a number.
int64_t connectorBuild(rcLocal& r);
/// Whether two paths name the same program file (a deleted running one never does).
bool sameExe(const std::string& running, const std::string& own);
/// Why a running connector is stale, or empty when it is current.
std::string staleReason(rcLocal& r, const std::string& running, const std::string& own);

/// After `vxm login`: joins this device to the account's group (in the background when a member
/// must approve it); only prints, never fails the login.
void loginJoin(client& c, const base::Context& ctx, const std::vector<std::string>& loginArgs);

/// The devices tool of the host tools: the person's devices, one device's capabilities, or one
/// command there as an agent's job, each put to the person first (`ask` to see, `permitEvery`
/// to run); a job's output also goes to `live` as it comes, without terminal escapes. Never
/// fails: every failure is a result with "ok" false.
nlohmann::json devicesTool(client& c, const base::Context& ctx, const nlohmann::json& args,
                           const std::function<bool(const std::string&)>& ask,
                           const std::function<bool(const std::string&)>& permitEvery, base::Writer* live);

/// VEXMOOR_EXPECT_ACCOUNT, when set, must be the signed-in account of this config folder.
base::Error expectAccount(client& c, const base::Context& ctx);

}  // namespace vxm
