/*
 * Sends one request at a time over a kept connection and parses the reply by hand. request()
 * builds the bytes and hands them to once(), which connects if needed, writes, then reads head and
 * body through readMore(). Each network operation runs through step(), which makes an asynchronous
 * call blocking, so the time limit applies to each operation and not to the whole exchange. Bytes
 * read past a reply stay in buf for the next one, so buffer and socket must be dropped together.
 */
#include "harness/http_client.h"

#include <cctype>
#include <functional>

#include <boost/asio.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace vxmtest {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative char values other than EOF.
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

struct HttpClient::Impl {
  int port;
  std::chrono::milliseconds timeout;
  asio::io_context io;
  // Built from io, so it must be declared after it and is destroyed before it.
  tcp::socket sock{io};
  std::string buf;  // bytes read past the last reply

  // Runs one asynchronous step under the time-out; a late step closes the connection.
  error_code step(const std::function<void(std::function<void(error_code)>)>& start) {
    error_code result = asio::error::timed_out;
    bool finished = false;
    start([&](error_code ec) {
      result = ec;
      finished = true;
    });
    // A run that finishes its work leaves the context stopped; without the restart the next run
    // would return at once.
    io.restart();
    io.run_for(timeout);
    if (!finished) {
      error_code ignored;
      // The handler refers to this frame's locals and the caller's buffers. Closing cancels the
      // operation, and running the context lets the handler fire before they go away.
      sock.close(ignored);
      io.restart();
      io.run();
      return asio::error::timed_out;
    }
    return result;
  }

  void close() {
    error_code ignored;
    sock.close(ignored);
    buf.clear();
  }

  error_code readMore() {
    char chunk[16384];
    size_t got = 0;
    error_code ec = step([&](auto done) {
      sock.async_read_some(asio::buffer(chunk), [&, done](error_code e, size_t n) {
        got = n;
        done(e);
      });
    });
    buf.append(chunk, got);
    return ec;
  }

  // sentNothing tells request() that the write failed or the stream ended with no reply byte
  // buffered, as happens when a kept connection has gone stale.
  base::Result<HttpReply> once(const std::string& wire, bool& sentNothing) {
    sentNothing = false;
    if (!sock.is_open()) {
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
      if (error_code ec = step([&](auto done) { sock.async_connect(ep, done); }))
        return std::unexpected(base::errorf("connect to 127.0.0.1:{}: {}", port, ec.message()));
    }
    if (error_code ec = step([&](auto done) {
          asio::async_write(sock, asio::buffer(wire), [done](error_code e, size_t) { done(e); });
        })) {
      sentNothing = true;
      return std::unexpected(base::errorf("send: {}", ec.message()));
    }
    size_t headEnd;
    for (;;) {
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (error_code ec = readMore()) {
          sentNothing = buf.empty() && ec == asio::error::eof;
          return std::unexpected(base::errorf("reply head: {}", ec.message()));
        }
      }
      // An interim "100 Continue" precedes the real reply.
      if (!buf.starts_with("HTTP/1.1 100 ") && !buf.starts_with("HTTP/1.0 100 ")) break;
      buf.erase(0, headEnd + 4);
    }
    HttpReply r;
    // A view into buf: the status and headers must be copied out before the erase further down.
    std::string_view head(buf.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, the least length accepted.
    // Text that does not start with a number makes std::stoi throw, which request() turns into an
    // error.
    if (status.substr(0, 5) != "HTTP/" || status.size() < 12)
      return std::unexpected(base::errorf("bad status line {:?}", std::string(status)));
    r.status = std::stoi(std::string(status.substr(9, 3)));
    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    std::optional<size_t> length;
    bool closeAfter = false;
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected(base::errorf("bad header line"));
      std::string name(trim(line.substr(0, colon))), value(trim(line.substr(colon + 1)));
      if (equalFold(name, "Content-Length")) length = std::stoull(value);
      if (equalFold(name, "Transfer-Encoding"))
        return std::unexpected(base::errorf("transfer encoding {} is not supported here", value));
      if (equalFold(name, "Connection") && equalFold(value, "close")) closeAfter = true;
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    buf.erase(0, headEnd + 4);
    // These statuses carry no body even when Content-Length is given, so nothing is awaited for
    // them.
    bool bodyless = r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (!bodyless && !length) {  // the body runs to the end of the connection
      closeAfter = true;
      for (;;) {
        error_code ec = readMore();
        if (ec == asio::error::eof) break;
        if (ec) return std::unexpected(base::errorf("reply body: {}", ec.message()));
      }
      length = buf.size();
    }
    size_t want = bodyless ? 0 : *length;
    while (buf.size() < want)
      if (error_code ec = readMore()) return std::unexpected(base::errorf("reply body: {}", ec.message()));
    r.body = buf.substr(0, want);
    buf.erase(0, want);
    if (closeAfter) close();
    return r;
  }
};

HttpClient::HttpClient(int port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->timeout = timeout;
}

HttpClient::~HttpClient() = default;

// Reflects only this side: a close by the server goes unnoticed until the next request reads or
// writes.
bool HttpClient::connected() const { return impl_->sock.is_open(); }

base::Result<HttpReply> HttpClient::request(std::string_view method, std::string_view target, std::string_view body,
                                            const HeaderList& headers) {
  std::string wire = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n", method, target,
                                 impl_->port, body.size());
  for (const auto& [k, v] : headers) wire += fmt::format("{}: {}\r\n", k, v);
  wire += "\r\n";
  wire += body;
  // Noted before the attempt, since once() opens the socket itself and would make a new connection
  // look kept.
  bool reused = impl_->sock.is_open(), sentNothing = false;
  auto attempt = [&]() -> base::Result<HttpReply> {
    try {
      return impl_->once(wire, sentNothing);
    } catch (const std::exception& e) {  // a number in the reply that does not parse
      return std::unexpected(base::errorf("bad reply: {}", e.what()));
    }
  };
  auto r = attempt();
  if (!r && reused && sentNothing) {
    // The server closed the kept connection in the meantime: once more on a new one.
    impl_->close();
    r = attempt();
  }
  // A half-read reply left in buf would otherwise be taken as the start of the next one.
  if (!r) impl_->close();
  return r;
}

}  // namespace vxmtest
