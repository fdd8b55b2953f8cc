// A loopback TCP server whose every byte the test writes itself: replies a real service would
// never send (huge, deep, silent, cut off), for the clients' limits.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace vxmtest {

/// One accepted connection: the request head as read (up to the blank line), and the socket.
struct RawConn {
  int fd = -1;
  std::string head;
  std::string path() const;  ///< the request target of the first line
  /// Writes the bytes; false when the peer went away.
  bool send(std::string_view bytes) const;
  /// Writes a whole reply with Content-Length and "Connection: close".
  bool reply(int status, std::string_view body, std::string_view type = "application/json") const;
};

/// Listens on `host`, a loopback address (a free port), and runs `handle` for each connection on its own thread;
/// the connection is closed when `handle` returns. `handle` should return once its stop token
/// is set. The destructor stops and joins every thread.
class RawServer {
 public:
  using Handler = std::function<void(const RawConn&, std::stop_token)>;
  static base::Result<std::unique_ptr<RawServer>> start(Handler handle, const std::string& host = "127.0.0.1");
  ~RawServer();
  int port() const;
  std::string url() const;  ///< "http://HOST:PORT"

  struct Impl;

 private:
  explicit RawServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxmtest
