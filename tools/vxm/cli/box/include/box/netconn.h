// The byte connection under a box stream: plain TCP or TLS over TCP, read by one task while
// others write, closed from any task. The remote-control channel reuses it for the relay.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plat/fd.h"

namespace vxm {

/// One connection. `read` may run in one task while `write` runs in others; each `write`
/// call's bytes go out whole, never interleaved with another call's. `close` may come from
/// any task and wakes a blocked `read` or `write`; the descriptor itself is released only
/// when the object goes, so a number is never reused under a task still using it.
class netConn {
 public:
  virtual ~netConn() = default;
  /// Reads at most buf.size() bytes; 0 is the end of the stream. Once `stop` (when given) has
  /// ended, fails with its error, also while bytes keep coming; writes are not affected, so a
  /// last word (a cancel) can still go out.
  virtual base::Result<size_t> read(std::span<char> buf, const base::Context* stop) = 0;
  /// Writes all of `data` in one go.
  virtual base::Error write(std::string_view data) = 0;
  /// Ends the connection both ways.
  virtual void close() = 0;
  /// Reads and writes after `t` fail with "i/o timeout"; none removes the deadline.
  virtual void setDeadline(std::optional<base::Clock::time_point> t) = 0;
};

/// Dials host:port over TCP with the connect time-out, the context's end aborting the dial.
/// With `tls` the connection is TLS with `serverName` verified against the system's roots
/// (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and ALPN "http/1.1"; the handshake is part
/// of the dial. Errors are for people: "nothing is listening there" for a refused connect,
/// "HOST:PORT: ..." with the system's words otherwise, "the secure connection to HOST:PORT
/// failed: ..." for the handshake; callers say which service they dialed.
base::Result<std::unique_ptr<netConn>> dialConn(const base::Context& ctx, const std::string& host,
                                                const std::string& port, bool tls, const std::string& serverName,
                                                base::Clock::duration timeout);
/// A connection over a connected socket of ours (taken over; sends never wait in the socket,
/// and a receive waits there only briefly, while the peer streams).
std::unique_ptr<netConn> fdConn(plat::Fd fd);

}  // namespace vxm
