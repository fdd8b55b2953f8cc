// HTTPS in front of the plain server: each TLS connection is decrypted and passed byte for
// byte to the plain listener on loopback, so every route (and the 101 takeover) works the
// same over both.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace devservice {

class TlsFront {
 public:
  /// Loads the certificate and key and listens on `host`:`port` (0 takes a free one).
  static base::Result<std::unique_ptr<TlsFront>> listen(const std::string& host, int port, const std::string& certFile,
                                                        const std::string& keyFile, int backendPort);
  ~TlsFront();
  int port() const;
  /// Accepts and relays until `ctx` ends, then ends every connection and returns.
  void serve(const base::Context& ctx);

  struct Impl;

 private:
  explicit TlsFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devservice
