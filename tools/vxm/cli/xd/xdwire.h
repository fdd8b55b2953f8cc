// The wire of the agent-session socket: the request line, the typed frames of a live view and
// one served connection with its buffered reader. Private to the desk host.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "plat/fd.h"

namespace vxm {

/// One request line. Keys left out of the line read as zero, false or empty.
struct xdReq {
  std::string Op, ID, Key;
  nlohmann::json Ev;  ///< null when absent
  int64_t Rows = 0, Cols = 0, Replay = 0, Since = 0, Tail = 0, Before = 0;
  bool Follow = false, Frames = false, Top = false, Pin = false;
  std::string Cmd, Text, Ask, Provider, Sid, Cwd, Cfg, Model, Mode, Title, Prompt, Origin, Parent, To;
  std::string Line;  ///< "status": the status line
  double Cost = 0;   ///< "status": the session's cost in dollars
  int64_t Req = 0, Wait = 0, After = 0;
};

/// The longest request line read; a longer one ends the connection without a reply.
inline constexpr size_t kXdLineMax = 1 << 20;
/// The longest frame payload taken from a viewer; a longer one ends its view.
inline constexpr size_t kXdFrameMax = 1 << 20;

/// Decodes one request line (without its line feed). Not JSON, nested too deep, or not an
/// object: an error. A key of the wrong type reads as if absent.
base::Result<xdReq> xdParseReq(std::string_view line);

/// One typed frame: the type byte, the payload's length as 4 bytes big-endian, the payload.
std::string xdFrameBytes(char type, std::string_view payload);
struct xdFrame {
  char type = 0;
  std::string payload;
};
/// The first whole frame at the start of `buf`, with `used` set to its length; none while the
/// frame is still incomplete. A declared length over `max` is an error.
base::Result<std::optional<xdFrame>> xdFrameDecode(std::string_view buf, size_t& used, size_t max = kXdFrameMax);

/// The error of a request line over kXdLineMax.
extern const base::Error errXdLineTooLong;

/// One connection of the socket. Reads happen on one task at a time and writes may come from
/// another: every wait also ends when the host's context ends or `close` is called, so no task
/// stays blocked on a peer that stopped reading or writing.
class xdConn {
 public:
  xdConn(plat::Fd fd, base::Context ctx);
  xdConn(const xdConn&) = delete;
  xdConn& operator=(const xdConn&) = delete;

  /// The next line without its line feed, waiting at most `limitMs` for all of it; errTimedOut,
  /// errEOF (closed before a line feed), errXdLineTooLong or the socket's error.
  base::Result<std::string> readLine(size_t max, int limitMs);
  /// The next typed frame, waiting at most `limitMs` for more bytes (-1: no limit); errEOF at
  /// the end.
  base::Result<xdFrame> readFrame(int limitMs = -1);
  /// Waits for one byte or the end of input; either way the peer has spoken or gone.
  void readAny();
  /// Writes every byte; gives up when the peer takes nothing for `limitMs`.
  base::Error write(std::string_view b, int limitMs = 10000);
  /// Wakes every wait at once; later calls fail. The descriptor stays open until destruction.
  void close();
  bool closed() const;
  /// Whether a whole line has come yet (a client that sent none is still silent).
  bool spoke() const { return spoke_.load(); }
  int fd() const { return fd_.get(); }

 private:
  base::Error fill(int limitMs);

  plat::Fd fd_;
  base::Context ctx_;
  plat::Event gone_;
  std::mutex wmu_;
  std::string buf_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> spoke_{false};
};

}  // namespace vxm
