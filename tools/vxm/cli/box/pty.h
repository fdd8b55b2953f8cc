// The box console's byte protocol ("pty1") and the console client's pieces: the open line and
// its answer, the 0xFF-escaped streams both ways, the console layer's key readers, and the
// session that pumps bytes between the terminal and the box. Private to this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/ctxio.h"
#include "base/error.h"
#include "base/io.h"
#include "base/tasks.h"
#include "box/box.h"

namespace vxm {

class bufReader;

// ---- the protocol ----

/// The values of the open line.
struct ptyOpen {
  int cols = 80, rows = 24, pxW = 0, pxH = 0;
  std::string term, color, console = "default", want = "continue";
  /// The open line, newline included.
  std::string line() const;
};

/// An answer line: its verb and its key=value words (values unescaped, the last repeat wins).
std::pair<std::string, std::map<std::string, std::string>> parseLine(std::string_view line);
/// Undoes escapeValue; a "%" that starts no hex pair stays as it is.
std::string unescapeValue(std::string_view v);

/// How the box ended the link.
struct ptyEnd {
  bool exited = false;
  int status = 0;
  bool taken = false;
};

/// The box-to-client stream: console output with 0xFF escapes; state carries across reads.
struct ptyDecoder {
  int state = 0;
  /// Writes the output in `p` to `w` in one write; an end of the link stops the decoding.
  std::pair<std::optional<ptyEnd>, base::Error> decode(std::string_view p, base::Writer& w);
};

/// The key encoding: counts Ctrl+\ presses across chunks for the three-press detach.
struct ptyEncoder {
  int quits = 0;
  /// The bytes to send for one typed chunk, and whether a detach was asked for (then the
  /// bytes end with 0xFF "D" and the rest of the chunk is ignored).
  std::pair<std::string, bool> encode(std::string_view typed);
  /// The held presses as plain bytes (the tick sends them once a second has passed).
  std::string flushQuits();
};

/// 0xFF "W" with the size, each value as 16 bits big-endian.
std::string resizeBytes(int rows, int cols, int pxW, int pxH);

// ---- the console layer's key reader over pipes ----

/// Takes the terminal program's in-band escapes (resize, dropped file) out of standard input.
class resizeFilter final : public base::CtxReader {
 public:
  resizeFilter(std::shared_ptr<base::Reader> r, std::function<void(int, int)> resize,
               std::function<void(std::string)> attach)
      : r_(std::move(r)), resize_(std::move(resize)), attach_(std::move(attach)) {}
  /// Reads through `ctx`; an ended Context leaves what is held for the next read.
  base::Result<size_t> readCtx(const base::Context& ctx, std::span<char> buf) override;
  int fd() const override { return r_ ? r_->fd() : -1; }
  /// The scanner: (bytes to pass on, bytes to hold for the next read).
  std::pair<std::string, std::string> scan(std::string_view b, bool atEnd);

 private:
  std::shared_ptr<base::Reader> r_;
  std::function<void(int, int)> resize_;
  std::function<void(std::string)> attach_;
  std::string held_, out_;
  size_t outPos_ = 0;
};

// ---- the session ----

/// Everything a console session needs from its surroundings.
struct ptyIO {
  std::shared_ptr<base::Reader> in;
  base::Writer* out = nullptr;
  base::Writer* errOut = nullptr;
  std::function<termDims()> size;
  std::shared_ptr<resizeQueue> resized;
  std::string term, color;
  bool echo = true;
  std::function<std::string(const std::string& report, const std::string& box)> bug;
  std::function<void(const std::string& request, std::function<void(std::string)> reply)> github;
  std::function<void(const std::string& id)> session;
  /// Where the short tasks of the private requests run (the session makes its own when none).
  base::TaskGroup* tasks = nullptr;
  /// Given, on the way out, the keys the input task read and the session did not use, so the
  /// next reader of the terminal gets them.
  std::function<void(std::string)> unread;
};

/// Opens a box stream: the stream, or the error of the attempt.
using ptyDial = std::function<base::Result<streamPtr>(const base::Context&)>;
using sleepFn = std::function<base::Error(const base::Context&, base::Clock::duration)>;

/// Runs one console session over as many connections as it takes: (exit code, error).
std::pair<int, base::Error> ptySession(const base::Context& ctx, const ptyDial& dial, const std::string& console,
                                       const std::string& want, const sleepFn& sleep, ptyIO io);

/// Retries `attempt` while the box answers 503 (it is starting), within `budget`.
base::Result<streamPtr> waitStarting(const base::Context& ctx, base::Clock::duration budget,
                                     const std::function<base::Result<streamPtr>()>& attempt, const sleepFn& sleep,
                                     const std::function<void(const std::string&)>& say);

/// Every CR LF as LF, then every LF as CR LF, in one write.
class crlfWriter final : public base::Writer {
 public:
  explicit crlfWriter(base::Writer& w) : w_(w) {}
  base::Error write(std::string_view data) override;
  /// The wrapped writer's descriptor, so a wrapped console still counts as the console.
  int fd() const override { return w_.fd(); }

 private:
  base::Writer& w_;
};

}  // namespace vxm
