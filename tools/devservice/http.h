// The devservice's view of one HTTP exchange: a parsed request, the reply a handler gives,
// and the raw connection a handler may take over after a 101 reply. Kept free of the HTTP
// library so that route files need none of it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"

namespace devservice {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  ///< as sent: "GET", "POST", ...
  std::string target;  ///< path and query as sent
  std::string path;    ///< the target before "?", not decoded
  std::string query;   ///< the target after "?", not decoded; empty without one
  Headers headers;     ///< in the order sent, names as sent
  std::string body;
  /// Path parameters the matching route captured ({name} segments), percent-decoded.
  std::map<std::string, std::string> params;

  /// The first header of that name (compared without case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
  /// The first query parameter of that name, decoded ("+" is a space); none when absent.
  std::optional<std::string> queryParam(std::string_view name) const;
};

/// The connection after a 101 reply has been written: the handler owns the byte stream until
/// it returns. The descriptor stays the server's (it is closed after the handler returns), so
/// the handler must not close it; `plat::shutdownBoth` ends the stream early.
struct Upgraded {
  int fd = -1;
  std::string pending;  ///< bytes the client sent after the request, already read
  base::Context ctx;    ///< ends when the server stops
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  /// With status 101: runs on the connection's thread once the reply head is written.
  std::function<void(Upgraded&)> upgrade;
  /// A body too big to hold: the head goes out with Content-Length `streamLength`, then this
  /// writes the body itself on the connection's descriptor; false ends the connection (a link
  /// that drops in the middle of a body).
  std::function<bool(int fd)> stream;
  uint64_t streamLength = 0;
  /// Ends the connection without any answer, as a link that drops after the request arrived.
  bool drop = false;
};

using Handler = std::function<Response(Request&)>;

/// A JSON reply (Content-Type application/json) with the value's encoding and a newline.
Response jsonReply(int status, const nlohmann::json& v);
Response jsonReply(int status, const nlohmann::ordered_json& v);
/// The service's error reply: {"error": code, "message": message}.
Response errorReply(int status, std::string_view code, std::string_view message);

/// Decodes %XX escapes (and "+" as a space when `plusIsSpace`); a broken escape stays as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace = false);

}  // namespace devservice
