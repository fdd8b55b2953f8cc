// The terminal sessions the connector keeps for other devices: one program on a pseudo
// terminal each, with the newest output kept for a returning viewer, any number of viewers,
// and a life of its own. The agent services run their programs here too.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "connector/connector.h"
#include "connector/sessions.h"
#include "agents/record.h"
#include "core/procs.h"
#include "deskhost/host.h"
#include "screen/termgrid.h"

namespace vxm {

/// One attached viewer: its queue of output chunks and its size (0 while unknown).
struct ptyClient {
  base::Chan<std::string> ch{512};
  int rows = 0, cols = 0;
  /// Output bytes given to `ch` and not yet written by the viewer's pump.
  std::atomic<size_t> queued{0};
  /// Writes a key's answer straight to the viewer while its pump has nothing in hand (no hand-
  /// off to wait for); set and cleared by the viewer's stream under `directMu`.
  std::mutex directMu;
  std::function<bool(std::string_view)> direct;
};
using ptyClientPtr = std::shared_ptr<ptyClient>;

struct rcPtySession {
  std::string grant, owner, ownerName, id, title, cwd, cloud;
  std::vector<std::string> argv;
  std::chrono::system_clock::time_point created;
  std::atomic<int64_t> last{0};
  /// Keys typed by any viewer, for the viewers' pumps.
  xdKeyMark keys;
  std::shared_ptr<ptyProc> p;
  /// Held by the task that reads the program's output until it has handed the piece on: the
  /// output task, or the typist's own task reading the answer to its key, so output goes out
  /// in the order it was read.
  std::mutex readMu;
  /// Set before the session is listed when it runs an agent program; never changed after.
  std::shared_ptr<xdAgent> agent;

  std::mutex mu;    // ring, clients, exited, exitCode, exitAt, typist
  replayRing ring;  ///< the newest 256 KiB of output
  std::set<ptyClientPtr> clients;
  bool exited = false;
  int exitCode = 0;
  std::chrono::system_clock::time_point exitAt;
  ptyClientPtr typist;
  base::Chan<int> done{1};  ///< closed when the program has ended

  /// The screen an agent program shows now (agent sessions only; made before the output is
  /// read). Its lock is taken before `mu` when both are held.
  std::mutex gridMu;
  std::unique_ptr<termGrid> grid;

  /// Gives the program's terminal, and the screen kept of it, a new size.
  void resize(int rows, int cols);
};
using rcPtySessionPtr = std::shared_ptr<rcPtySession>;

class rcBroker {
 public:
  explicit rcBroker(rcDaemon& d) : d_(d) {}
  ~rcBroker();

  /// Starts a program; `agent`, when given, belongs to the session from the moment it is listed.
  base::Result<rcPtySessionPtr> start(const std::vector<std::string>& argv, const rcRequest& req,
                                      std::shared_ptr<xdAgent> agent = nullptr);
  rcPtySessionPtr get(const std::string& id);
  std::vector<rcSessionInfo> infos();
  std::vector<rcSessionInfo> infosOf(const std::string& grant);
  void killNonMembers(const std::function<bool(const std::string&)>& member);
  void killGrant(const std::string& grant);
  std::vector<rcActive> leftRunning();
  void closeAll();
  /// Every session still kept, ended ones within their time included.
  std::vector<rcPtySessionPtr> all();

  /// How long an ended session stays attachable.
  static constexpr auto kKeepExited = std::chrono::seconds(600);

 private:
  void output(const rcPtySessionPtr& s);

  rcDaemon& d_;
  std::mutex mu_;  // next_, byID_, closed_
  int64_t next_ = 0;
  std::map<std::string, rcPtySessionPtr> byID_;
  bool closed_ = false;
  base::TaskGroup tasks_{base::Context::background()};
};

/// A started job whose process tree is ended only until it has been waited for: its process
/// id may be given out again afterwards.
class jobTree {
 public:
  explicit jobTree(command& cmd) : cmd_(cmd) {}
  void kill() {
    std::lock_guard lk(mu_);
    if (!waited_) jobKill(cmd_);
  }
  base::Result<int> wait() {
    auto code = cmd_.wait();
    std::lock_guard lk(mu_);
    waited_ = true;
    return code;
  }

 private:
  command& cmd_;
  std::mutex mu_;
  bool waited_ = false;
};

/// The end of a stream whose input a task of the service reads: the end mark goes out, the
/// caller has 5 s to close its side (which ends that task and closes `inputEnded`), and a
/// caller that does not is cut off.
void rcEndStream(noiseConn& conn, base::Chan<int>& inputEnded);

/// The size of a new session: both between 1 and 1000, else 24 by 80.
std::pair<int, int> rcStartSize(int64_t rows, int64_t cols);

}  // namespace vxm
