// What the services of this folder share among themselves.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "connector/broker.h"
#include "base/tasks.h"
#include "connector/connector.h"
#include "moves/lift.h"
#include "moves/movejob.h"

namespace vxm {

/// A string member of the request's meta; empty when absent or of another type.
std::string metaText(const rcRequest& req, const char* key);
/// A number member of the request's meta as a whole number; 0 when absent or of another type.
int64_t metaInt(const rcRequest& req, const char* key);
/// The checks every agent service makes first: the switch, a model's permission, a share.
base::Error xdAdmit(rcDaemon& d, const groupDevice& dev, const rcRequest& req);
/// A session id safe to look a transcript up by.
bool xdTailSidOK(const std::string& provider, const std::string& sid);

/// Whether a process is a connector of this user (this one included).
bool liveConnectorOfOurs(long long pid);
/// Removes the hidden folders of lifts under HOME/Vexmoor Lifted that a connector no longer
/// running was unpacking into; how many went.
int sweepLiftStaging(const std::string& home);

/// The lock of the move jobs and the incoming moves of this connector (taken before any
/// job's own lock, never while one is held).
std::mutex& xdMoveMu();

/// The move jobs of this connector by id, under `xdMoveMu`.
std::map<std::string, xdMoveJobPtr>& xdMoveJobs();
/// The refusal for a session that an unfinished move job of this connector names (by its
/// request's id or its session id), or empty; the first form takes `xdMoveMu` itself.
std::string xdMoveUnderWay(const std::string& reqID, const std::string& sid);
std::string xdMoveUnderWayLocked(const std::string& reqID, const std::string& sid);
/// The run and recovery tasks of the move jobs.
base::TaskGroup& xdMoveTasks();

/// The target answered, or refused: trying again cannot help.
class errMoveFinal : public base::WrapNode {
 public:
  using base::WrapNode::WrapNode;
};
/// The target has the session's files and was told to start it, but never said whether it did.
class errMoveUnsure : public base::WrapNode {
 public:
  using base::WrapNode::WrapNode;
};

/// At the end of its scope: the export's temporary folder removed and its active record ended.
struct xdExportEnder {
  xdExport& ex;
  std::function<void(int64_t, int64_t)>& fn;
  ~xdExportEnder() {
    ex.cleanup();
    fn(0, 0);
  }
};

/// The hand-over of an export to the target and its outcome (commit, roll-back or stopped
/// here), ending the job with its final line; with `again`, the target was told to go before
/// and is only asked whether it started the session.
void xdMoveFrom(rcDaemon& d, const xdMoveJobPtr& job, const groupDevice& dev, xdExport& ex, const groupDevice& to,
                const std::string& origin, const std::string& jobID, bool again, const base::Error& earlier,
                const xdEmitter& em);
/// The service "xd-move": a new job, or a stream attached to a known one.
void serveXDMove(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);

/// Stops the agent program of a broker session (typed quit, then its end, then the kill).
bool xdStopBroker(rcPtySession& s);

void serveAgents(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);
void serveLogin(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);

}  // namespace vxm
