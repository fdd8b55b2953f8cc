// TLS over a connected socket, for streams that one task reads while others write.
//
// OpenSSL does not allow two threads inside one SSL object at once, so every SSL call runs
// under one lock on a non-blocking socket and the waits for readiness happen outside it: a
// reader blocked in `read` never holds the lock a writer needs. Writers also share a second
// lock for a whole `write`, so the bytes of one call go out as one run of records.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plat/fd.h"

namespace base {

/// A server's certificate chain and private key, loaded once and shared by its connections.
class TlsServerConfig {
 public:
  /// Loads PEM files; the error names the file that could not be used.
  static Result<std::shared_ptr<TlsServerConfig>> load(const std::string& certFile, const std::string& keyFile);
  ~TlsServerConfig();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

/// The trusted roots a person chose through the environment, as Linux programs read it: a
/// bundle file from `CURL_CA_BUNDLE`, else `SSL_CERT_FILE`, and a folder from `SSL_CERT_DIR`.
/// Empty fields leave the system's own roots in place.
struct TrustRoots {
  std::string file, dir;
};
TrustRoots trustRootsFromEnv();

class TlsStream {
 public:
  /// The client handshake on a connected socket (taken over, made non-blocking). The server's
  /// certificate is checked against the system's trusted roots and those of
  /// `trustRootsFromEnv`, and against `host` (a name, or an IP address); ALPN offers "http/1.1".
  /// Fails at `deadline` or when `ctx` ends. Errors begin with "tls: ".
  static Result<std::unique_ptr<TlsStream>> client(plat::Fd fd, const std::string& host, const Context& ctx,
                                                   Clock::time_point deadline);
  /// The server handshake with `cfg`.
  static Result<std::unique_ptr<TlsStream>> server(plat::Fd fd, const TlsServerConfig& cfg, const Context& ctx,
                                                   Clock::time_point deadline);
  ~TlsStream();

  /// At most buf.size() bytes; 0 at the end of the stream (a close without close_notify too).
  /// Once `stop` (when given) has ended, fails with its error, also while bytes keep coming.
  Result<size_t> read(std::span<char> buf, const Context* stop = nullptr);
  /// All of `data`, contiguous with respect to other writers.
  Error write(std::string_view data);
  /// Shuts the socket down both ways; wakes a blocked read or write. Any task.
  void close();
  /// Reads and writes after `t` fail with "i/o timeout"; none removes the deadline.
  void setDeadline(std::optional<Clock::time_point> t);

  struct Impl;

 private:
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
