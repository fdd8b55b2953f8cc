// The HTTP/1.1 listener: one thread per connection, keep-alive, and a socket a handler may
// take over after a 101 reply. The HTTP library stays inside server.cpp.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http.h"

namespace devservice {

class Server {
 public:
  /// Binds `host`:`port` (port 0 takes a free one) and starts listening; `handler` answers
  /// every request, from many threads at once.
  static base::Result<std::unique_ptr<Server>> listen(const std::string& host, int port, Handler handler);
  ~Server();

  /// The port actually bound.
  int port() const;

  /// Accepts and serves until `ctx` ends, then wakes and closes every connection (taken-over
  /// ones included: their context ends and their socket is shut down) and returns once every
  /// connection's thread has finished.
  void serve(const base::Context& ctx);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devservice
