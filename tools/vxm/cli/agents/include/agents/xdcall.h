// The client side of the agent-session socket: one connection with its request written, read
// line by line (and then as a stream), and the one-request-one-reply call most callers make.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "plat/fd.h"

namespace vxm {

/// One client connection. Every wait ends at the time limit set when it was made, until
/// `noLimit` lifts it (a caller that reads a stream after the reply line does that).
class xdLink {
 public:
  xdLink(plat::Fd fd, std::chrono::milliseconds limit);

  /// Writes every byte, or fails.
  base::Error writeAll(std::string_view b);
  /// The next line without its line feed. At the end of the connection a cut line is given
  /// when `cutOK`, else (and when nothing came) "the connection closed without an answer".
  /// A line over `max` bytes: "the answer is too long".
  base::Result<std::string> readLine(size_t max, bool cutOK = false);
  /// Bytes after the lines read so far; 0 at the end.
  base::Result<size_t> read(std::span<char> buf);
  void noLimit() { limited_ = false; }
  int fd() const { return fd_.get(); }

 private:
  int msLeft() const;
  plat::Fd fd_;
  std::chrono::steady_clock::time_point deadline_;
  bool limited_ = true;
  std::string buf_;
};

/// A connection that could not be made (no socket, refused, no answer to the connect in
/// time): nobody serves the socket. Any failure after it connected is something else.
class errXDDial : public base::WrapNode {
 public:
  using base::WrapNode::WrapNode;
};

/// Connects to the socket at `path` within `connectLimit` and writes `line` (which ends with
/// its line feed). A failed connect is an `errXDDial`.
base::Result<std::unique_ptr<xdLink>> xdDialPath(
    const std::string& path, std::chrono::milliseconds limit, std::string_view line,
    std::chrono::milliseconds connectLimit = std::chrono::milliseconds(500));
/// Connects to "xd.sock" and writes the request as one line.
base::Result<std::unique_ptr<xdLink>> xdDial(std::chrono::milliseconds limit, const nlohmann::json& req);
/// One request and its reply line. A reply with "ok" true is decoded into `result` when one is
/// given; "ok" false gives its "error", or "the desktop app did not answer" without one.
base::Error xdCall(nlohmann::json* result, std::chrono::milliseconds limit, const nlohmann::json& req);

}  // namespace vxm
