// One HTTP request at a time over libcurl: what the JSON clients of every program send. The
// request is bounded by a whole-request time-out and by its context; the reply body is read
// up to a limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  /// Sent as given, in order; nothing else is added beyond what HTTP itself needs (Host,
  /// Content-Length). Values holding CR or LF are refused.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// When not empty, the body is these pieces one after another instead of `body`, read where
  /// they lie (they must outlive the request): a large body made of parts goes out without
  /// being copied into one string first.
  std::vector<std::string_view> bodyPieces;
  bool hasBody = false;  ///< false sends no body (and no Content-Type)
};

struct HttpReply {
  int status = 0;
  std::string body;        ///< at most the limit's bytes
  bool truncated = false;  ///< the body went on beyond the limit and was not read further
  /// The reply's header lines (name as sent, value without the blanks around it), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  /// The first header of that name, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

/// A request that got no reply: no connection, a time-out, a broken transfer.
class HttpTransportError : public ErrorNode {
 public:
  explicit HttpTransportError(std::string msg) : msg_(std::move(msg)) {}
  std::string text() const override { return msg_; }

 private:
  std::string msg_;
};

/// Sends the request and reads the reply. A transport failure (no connection, time-out,
/// cancelled context) is an error; any status, 2xx or not, is a reply. `timeout` bounds the
/// whole request (connect, send, reply); the context's end stops it at once with the
/// context's error.
Result<HttpReply> httpDo(const Context& ctx, const HttpRequest& req, std::chrono::milliseconds timeout,
                         size_t bodyLimit = SIZE_MAX);

/// The head of a reply whose body streams: the status, the reason of its status line ("Not
/// Found"), and its headers in the order they came (names as sent).
struct HttpHead {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  /// The first header of that name (compared without case); empty when absent.
  std::string header(std::string_view name) const;
};

/// What a streamed exchange moved: the reply's head and the body bytes handed to the writer.
struct HttpStreamReply {
  HttpHead head;
  uint64_t bytes = 0;
  bool stopped = false;  ///< `take` refused the body, which was then not read
};

/// Sends the request and hands the reply's body to `body` piece by piece as it arrives, so a
/// body of any size costs no memory. `take` sees the head first and may refuse the body (no
/// byte of it then reaches the writer). There is no limit on the whole request: `stall` (this
/// long without a byte moving either way, the connection's set-up included) ends it as a
/// transport failure, so a slow link that keeps moving is never cut. A transport failure
/// after some of the body was written is an error too; the writer holds what came.
Result<HttpStreamReply> httpStream(const Context& ctx, const HttpRequest& req, Writer& body,
                                   std::chrono::milliseconds stall,
                                   const std::function<bool(const HttpHead&)>& take = nullptr);

/// A GET whose body goes to a file, for downloads too big to hold in memory.
struct HttpFileRequest {
  std::string url;
  std::string path;  ///< the body replaces this file (written first to path + ".part")
  std::string etag;  ///< sent as If-None-Match when not empty
  std::string userAgent = "vexmoor-update/1";
  uint64_t maxBytes = UINT64_MAX;  ///< a longer body fails the download
  std::chrono::seconds connectTimeout{20};
  std::chrono::seconds stallTimeout{60};  ///< this long without a byte ends the transfer
};

struct HttpFileReply {
  /// The final answer's status; 0 when none came, or when a 200's body did not arrive whole
  /// (cut, over the limit, not stored). A redirect is followed, but only to https.
  int status = 0;
  std::string etag;  ///< the 200 answer's ETag, empty when it had none
  uint64_t bytes = 0;
};

/// Downloads into `req.path`: the ".part" file is written only for a 200 answer and moved over
/// the path once the body is whole; any other outcome leaves the path as it was and removes
/// the ".part" file. A proxy is taken from the environment (http_proxy, https_proxy, no_proxy)
/// as libcurl reads it. The context's end stops the transfer (status 0).
HttpFileReply httpGetToFile(const Context& ctx, const HttpFileRequest& req);

/// Loads the HTTP library now (a request loads it anyway; later calls return at once): a
/// command with other work before its first request, such as reading a folder, has it load
/// on another thread meanwhile.
void httpLoad();

/// The operating system's name as the clients report it ("linux").
std::string_view httpOSName();
/// The processor architecture the program is built for ("amd64", "arm64").
std::string_view httpArchName();

/// A URL with any "user:password@" part left out, for messages.
std::string urlForPeople(std::string_view url);

/// An address as the HTTP library reads it. `scheme` is lower-case; `path` is as written
/// ("/" when the address has none), without the query or fragment; `whole` is the address
/// written out again from its parts.
struct UrlParts {
  std::string scheme, user, password, host, port, whole, path;
};
/// Reads an absolute address with any scheme; an error when it does not read as one (or the
/// library cannot be loaded).
Result<UrlParts> urlRead(std::string_view text);

/// Form encoding of a query value: a blank as "+", bytes other than letters, digits and "-_.~"
/// as %XX.
std::string formEscape(std::string_view s);

}  // namespace base
