// A move job on the source device: its lines (what a client attaching at any time is sent
// again from the first), the record saved beside it at every change so a restart of the
// connector finishes, resends or rolls the move back, and the readers of what the target says
// during the hand-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "agents/record.h"
#include "base/io.h"

namespace vxm {

/// The waits of a move, in one value so in-process tests can shorten them; the programs keep
/// these.
struct xdMoveTimes {
  /// A hand-over channel that moves no byte this long is closed.
  std::chrono::milliseconds stall{30000};
  /// How long a send that fails is tried again: before any whole payload got through, after.
  std::chrono::milliseconds sendWindow{10000}, sendWindowThrough{60000};
  /// How long a target that was told to go is asked whether it started the session.
  std::chrono::milliseconds goAgain{1800000};
  /// How long a retried try of a move on the target waits for the first try's answer.
  std::chrono::milliseconds earlierTry{180000};
  /// How long a lift's export waits for the driver's word.
  std::chrono::milliseconds commit{1200000};
};
/// The one value every move of this process reads.
xdMoveTimes& xdMoveTimers();

/// A finished job is kept this long after its last line so a client can still read it.
inline constexpr int64_t kXdMoveKeepSecs = 1800;

/// 16 to 64 characters that decode as hex (an even count of digits, either case).
bool validMoveID(std::string_view id);

/// The saved file of a job ("moves/JOB.json").
struct xdMoveRec {
  std::string job, phase, peer, to, toName, origin, reqID;
  /// The export's record once the phase is "send"; null before.
  nlohmann::ordered_json exp;
  /// The session's facts when the job was made (provider, sid, cwd, model, mode, cfg, title,
  /// running); null when the request named none.
  nlohmann::ordered_json sess;
  std::vector<nlohmann::ordered_json> lines;
  int64_t at = 0, started = 0;

  nlohmann::ordered_json json() const;
  /// A record from the file's text: an object whose members have their types, a valid job
  /// id, a phase of the four and lines that are objects; anything else is an error.
  static base::Result<xdMoveRec> parse(std::string_view text);
};

/// One saved job the moves folder holds.
struct xdMoveSaved {
  std::string path;
  xdMoveRec rec;
};
/// Reads the moves folder at a start: deletes every entry that is not a job's file named by
/// its own id, and finished jobs saved more than `keepSecs` before `now`; the jobs kept.
std::vector<xdMoveSaved> xdMoveScan(const std::string& dir, int64_t now, int64_t keepSecs = kXdMoveKeepSecs);

/// Whether an export record's files may be trusted: "tmp" a move's folder
/// ("vxm-xd-out-…") directly in `tempRoot`, "state" its "state.tar", "bundle" empty or its
/// "work.bundle". Only then are they read, sent or deleted.
bool xdExportPathsOK(const std::string& tmp, const std::string& state, const std::string& bundle,
                     const std::string& tempRoot);

/// What a restart does with an unfinished job, by its saved phase and what is still there.
enum class xdRecoverWay {
  askTarget,     ///< "went": ask the target whether it started the session
  stoppedThere,  ///< "went" without a target in the group: committed, stays stopped here
  sendAgain,     ///< "send" with its files and target: the whole send starts over
  rollBack,      ///< anything else: the session runs here again
};
xdRecoverWay xdRecoverPlan(const std::string& phase, bool haveExport, bool haveTarget, bool filesThere);

/// One line the target writes after the frames, read as one shape.
struct xdHandLine {
  bool ok = false, placed = false, progress = false;
  std::string error, step, text;
  nlohmann::json result;  ///< null when absent or not an object
};
/// Members of the wrong type count as absent.
xdHandLine xdHandParse(const nlohmann::json& v);
/// Longest line the source takes from the target.
inline constexpr size_t kXdHandLineMax = 1 << 20;
/// One line (at most 1 MiB) from the target, parsed.
base::Result<xdHandLine> xdHandRead(base::Reader& r);

/// A duration in whole seconds, short: "0s", "12s", "1m5s", "2h0m3s".
std::string xdShortDur(std::chrono::milliseconds d);

/// What a job reports through: a step line, and the failure (a step line "fail" for the last
/// step first, then the final line).
struct xdEmitter {
  std::function<void(const std::string& name, const std::string& state, const std::string& text, int64_t bytes)> step;
  std::function<void(const base::Error& err)> fail;
};

/// One move on the source, shared by its run task and every stream attached to it.
class xdMoveJob {
 public:
  std::mutex mu;  // every field below
  std::vector<std::string> lines;
  bool done = false;
  int64_t at = 0;
  xdWait wake = std::make_shared<xdSignal>();
  std::optional<xdMoveRec> rec;
  std::string path;

  /// Adds a line (nothing once done), saves, and wakes every waiting stream.
  void add(const nlohmann::ordered_json& v, bool final);
  struct Lines {
    std::vector<std::string> lines;
    bool done = false;
    xdWait wake;
  };
  /// The lines from `index` on (clamped), whether the job is done, and the signal to wait on.
  Lines from(size_t index);
  /// Moves the saved phase, with the export's record when one is given.
  void phase(const std::string& name, const nlohmann::ordered_json* exp);
  void phaseLocked(const std::string& name, const nlohmann::ordered_json* exp);
  /// Writes the file; a failure leaves the job running unsaved until the next save.
  void saveLocked();
  /// The step and fail functions of this job, to the target named `to`, with the last step
  /// already emitted (empty when none).
  xdEmitter emitter(const std::string& to, const std::string& lastStep);
};
using xdMoveJobPtr = std::shared_ptr<xdMoveJob>;

/// The step name of the last saved step line; empty when there is none.
std::string xdLastStep(const std::vector<std::string>& lines);

}  // namespace vxm
