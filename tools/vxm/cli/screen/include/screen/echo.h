// Local echo prediction for the box console: printable keys are drawn on the terminal the
// moment they are typed, placed by the echo hints (OSC 7711) that the box puts into its
// console output, and redrawn or wiped when the box's real output arrives. The filter also
// takes the console's other private sequences (OSC 7712 to 7714) out of the output and hands
// them to the console client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace vxm {

/// One per console session. `Write`, `key` and `reset` may be called from different tasks;
/// they take turns on one lock, so a prediction never lands inside a burst of output.
class echoFilter {
 public:
  using clock = std::chrono::steady_clock;

  /// `out` is the terminal; `on` switches prediction on (the private sequences are removed
  /// either way).
  echoFilter(base::Writer& out, bool on) : out(out), on(on) {}

  /// Passes console output on to `out` in one write, without the private sequences and with
  /// the hints' cursor fix-ups in their place. Returns the full length, or the error of `out`.
  base::Result<size_t> Write(std::string_view p);
  /// Called before `wire` goes to the box; `typed` is the chunk as read from the keyboard
  /// (empty for input that did not come from it). Draws the keys at once when it can.
  void key(std::string_view typed, std::string_view wire);
  /// After each (re)connection, before anything is sent.
  void reset();

  /// Handler of OSC 7712 bug reports (payload after "R;").
  std::function<void(std::string)> report;
  /// Handler of OSC 7713 requests (text after "Q;"); may be left empty.
  std::function<void(std::string)> github;
  /// Handler of OSC 7714, the console's chat id (text after "S;"); may be left empty.
  std::function<void(std::string)> session;
  /// The clock of the calibration's quiet second; replaceable for tests.
  std::function<clock::time_point()> now = [] { return clock::now(); };

 private:
  void done(std::string& o);
  void hint(std::string_view payload, std::string& o);

  std::mutex mu;
  base::Writer& out;
  bool on;
  int st = 0;
  std::string held, cap, kind;
  bool valid = false;
  int64_t row = 0, max = 0, pcol = 0;
  bool ph = false, allowed = false, cal = false;
  int64_t offset = 0, sent = 0, unpred = 0;
  std::string tail;
  clock::time_point lastSend{};
  bool guessed = false;
};

}  // namespace vxm
