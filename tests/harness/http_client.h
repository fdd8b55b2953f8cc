// A small blocking HTTP/1.1 client for tests: calls the devservice's routes on loopback. It
// parses replies itself, independently of the server's HTTP library.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vxmtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;  ///< in the order received
  std::string body;
  /// The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

/// One connection to 127.0.0.1:`port`, opened on the first request and kept alive between
/// requests (reopened when the server closed it). Not for use by two threads at once.
class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~HttpClient();

  /// Sends one request with Content-Length (and `headers`), reads the reply whole. A reply that
  /// does not come within the time-out, or cannot be parsed, is an error.
  base::Result<HttpReply> request(std::string_view method, std::string_view target, std::string_view body = {},
                                  const HeaderList& headers = {});
  base::Result<HttpReply> get(std::string_view target) { return request("GET", target); }
  base::Result<HttpReply> post(std::string_view target, std::string_view body) {
    return request("POST", target, body, {{"Content-Type", "application/json"}});
  }
  /// True while a connection is open.
  bool connected() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxmtest
