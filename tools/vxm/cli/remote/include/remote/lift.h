// What the three parties of a lift share: the manifest that describes the session, the
// target's result, the progress steps, and the writer that cuts a byte stream into typed
// frames of one letter. The driver itself is `rcLocal::liftSession`.
#pragma once

#include <cstdint>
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
