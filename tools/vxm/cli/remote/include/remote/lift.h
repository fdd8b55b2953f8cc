// What the three parties of a lift share: the manifest that describes the session, the
// target's result, the progress steps, and the writer that cuts a byte stream into typed
// frames of one letter. The driver itself is `rcLocal::liftSession`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/io.h"

namespace vxm {

/// The first JSON line the source writes after its reply. Unknown keys (an agent lift's) are
/// kept in `extra` so the driver passes the manifest on whole.
struct rcLiftManifest {
  std::string kind, id, title, cloud, cwd;
  std::vector<std::string> argv;
  std::string scrollback, transcript;
  bool files = false, world = false;
  std::vector<std::string> skipped;
  std::string refused;
  nlohmann::json agent;  ///< null when absent
  bool no_start = false;
  std::string move;
  bool two_phase = false;

  /// Keys in their order; "kind", "id" and "title" always, the rest only when set.
  nlohmann::ordered_json json() const;
  /// A field of the wrong type is an error; a missing one is empty.
  static base::Result<rcLiftManifest> parse(const nlohmann::json& v);
};

/// What the target reports for a successful import.
struct rcLiftResult {
  std::string id, sid, provider, cwd, kind;
  std::vector<std::string> notes;
  nlohmann::ordered_json json() const;
  static base::Result<rcLiftResult> parse(const nlohmann::json& v);
};

/// One progress line of a lift or move.
struct xdStep {
  std::string t = "move", step;
  int64_t n = 0, of = 7;
  std::string state, to, text;
  int64_t bytes = 0;
  nlohmann::ordered_json json() const;
};
/// The step's number in the fixed order (stop 1 … commit 7); 0 for a name not in it.
int64_t liftStepNumber(const std::string& step);

// ---- following a move job on its source

/// The client's waits while it follows a move; the programs keep these values, tests shorten
/// them.
struct xdDriveTimes {
  /// Without a word from the source for this long the client gives up (the job goes on).
  std::chrono::steady_clock::duration silence = std::chrono::seconds(180);
  /// A stream that has sent beats and then says nothing this long is dropped and attached again.
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(3);
  /// The wait before attaching again, doubling up to `maxWait`.
  std::chrono::steady_clock::duration firstWait = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration maxWait = std::chrono::seconds(3);
};

/// One line of a move job as its source streams it. Texts from the source are made safe to
/// show; a key of the wrong type counts as absent.
struct xdMoveLine {
  bool beat = false, done = false, ok = false;
  std::string error;
  std::optional<xdStep> step;
  /// Only on a successful final line.
  rcLiftResult result;
  std::vector<std::string> notes;
  /// Set when the final line's "result" does not read as a result.
  base::Error bad;
  static xdMoveLine parse(const nlohmann::json& v);
};

/// What a client has taken of one move job, kept across its attaches.
struct xdMoveWatch {
  /// How many of the job's lines (beats never count) have been handled.
  int64_t linesSeen = 0;
  bool beatsSeen = false;
  /// The last time the source was heard from: an opening or any line, beats included.
  std::chrono::steady_clock::time_point lastHeard{};
};

/// The end of one attach.
struct xdMoveOutcome {
  /// The job's final line was read: `err` is its failure, else `result` and `notes` hold.
  bool final = false;
  base::Error err;
  rcLiftResult result;
  std::vector<std::string> notes;
};

/// Reads one attach's stream to its end: lines already handled on an earlier attach are
/// skipped, new steps go to `step`, and once beats were seen a stream silent for `quiet` is
/// ended through `close` (which must make a blocked read return).
xdMoveOutcome xdMoveWatchOnce(base::Reader& in, const std::function<void()>& close, xdMoveWatch& w,
                              const std::function<void(const xdStep&)>& step,
                              std::chrono::steady_clock::duration quiet);

/// A fresh move job id: 32 lower-case hex digits from the system's random source.
std::string newMoveID();

/// Frame letters after the manifest.
inline constexpr char kLiftWorld = 'W', kLiftFiles = 'f', kLiftBundle = 'B', kLiftState = 'T', kLiftEnd = 'z';
/// The largest frame a typedWriter writes.
inline constexpr size_t kLiftFrameMax = 262144;
/// The longest manifest line the driver reads.
inline constexpr size_t kLiftManifestMax = 33554432;

/// Writes bytes as consecutive typed frames of one letter, each at most 256 KiB. It owns
/// nothing; a failed frame stops the write (`written` counts the frames that went).
class typedWriter final : public base::Writer {
 public:
  typedWriter(base::Writer& w, char t) : w_(w), t_(t) {}
  base::Error write(std::string_view data) override;
  /// Bytes in the frames written so far.
  int64_t written = 0;

 private:
  base::Writer& w_;
  char t_;
};

}  // namespace vxm
