// The client side of the agent-session socket.
#include "agents/xdcall.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "agents/record.h"
#include "base/json.h"
#include "plat/net.h"

namespace vxm {

namespace {

using steady = std::chrono::steady_clock;

// Sends one request line over a Unix socket and reads the answer under a single deadline.
// xdDialPath connects, wraps the descriptor in an xdLink and writes the line; xdCall then reads
// one JSON line and turns it into a result or an error. The deadline starts when the link is
// built, so writing and reading share it. Bytes received past a line stay in buf_, which read
// hands out before it touches the socket.
const base::Error& lateError() {
  static const base::Error e = base::newError("no answer in time");
  return e;
}

}  // namespace

// The socket is made non-blocking so that a send or receive reports errWouldBlock instead of
// hanging past the deadline; the waiting is left to waitIO.
xdLink::xdLink(plat::Fd fd, std::chrono::milliseconds limit) : fd_(std::move(fd)), deadline_(steady::now() + limit) {
  (void)plat::setNonBlocking(fd_.get(), true);
}

int xdLink::msLeft() const {
  if (!limited_) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - steady::now()).count();
  // A passed deadline must become 0, because a negative value such as the -1 above stands for no
  // limit.
  return left < 0 ? 0 : static_cast<int>(left);
}

base::Error xdLink::writeAll(std::string_view b) {
  while (!b.empty()) {
    auto r = plat::sendSome(fd_.get(), b.data(), b.size());
    if (r.err.is(plat::errWouldBlock)) {
      auto w = plat::waitIO(fd_.get(), true, -1, msLeft());
      if (!w || *w != plat::Wake::ready) return lateError();
      continue;
    }
    if (r.err) return base::newError("send: " + r.err.text());
    // A send may take only part of the data: if 3 of 10 bytes went out, the loop goes on with the
    // other 7.
    b.remove_prefix(static_cast<size_t>(r.n));
  }
  return {};
}

base::Result<std::string> xdLink::readLine(size_t max, bool cutOK) {
  std::array<char, 4096> chunk;
  for (;;) {
    size_t nl = buf_.find('\n');
    // The limit leaves out the newline: with max 4, "abcd\n" passes. As the buffer is searched
    // before any wait, a line already held is returned even after the deadline.
    if (nl != std::string::npos && nl <= max) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (buf_.size() > max) return std::unexpected(base::newError("the answer is too long"));
    auto w = plat::waitIO(fd_.get(), false, -1, msLeft());
    if (!w || *w != plat::Wake::ready) return std::unexpected(lateError());
    auto r = plat::recvSome(fd_.get(), chunk.data(), chunk.size());
    if (r.err.is(plat::errWouldBlock)) continue;
    // An error and a close by the peer end the same way: what has arrived counts as a line only if
    // cutOK is set and something is held.
    if (r.err || r.n == 0) break;
    buf_.append(chunk.data(), static_cast<size_t>(r.n));
  }
  if (!cutOK || buf_.empty()) return std::unexpected(base::newError("the connection closed without an answer"));
  return std::exchange(buf_, std::string());
}

base::Result<size_t> xdLink::read(std::span<char> out) {
  if (!buf_.empty()) {
    size_t n = std::min(out.size(), buf_.size());
    std::memcpy(out.data(), buf_.data(), n);
    buf_.erase(0, n);
    return n;
  }
  for (;;) {
    auto w = plat::waitIO(fd_.get(), false, -1, msLeft());
    if (!w || *w != plat::Wake::ready) return std::unexpected(lateError());
    auto r = plat::recvSome(fd_.get(), out.data(), out.size());
    if (r.err.is(plat::errWouldBlock)) continue;
    if (r.err) return std::unexpected(base::newError(r.err.text()));
    // A count of 0 means the peer closed the connection.
    return static_cast<size_t>(r.n);
  }
}

base::Result<std::unique_ptr<xdLink>> xdDialPath(const std::string& path, std::chrono::milliseconds limit,
                                                 std::string_view line, std::chrono::milliseconds connectLimit) {
  // A server that stopped accepting fills its queue; the connect then waits no longer than
  // its own limit. Another user's socket is refused before the request is written.
  auto fd = plat::unixConnect(path, static_cast<int>(connectLimit.count()));
  // Only a failed connect carries errXDDial, so a caller can tell it from a failure to send.
  if (!fd) return std::unexpected(base::makeError<errXDDial>(base::errorf("dial {}: {}", path, fd.error().text())));
  // The limit starts after the connect, so the whole call may take up to connectLimit plus limit.
  auto link = std::make_unique<xdLink>(std::move(*fd), limit);
  if (base::Error err = link->writeAll(line)) return std::unexpected(err);
  return link;
}

base::Result<std::unique_ptr<xdLink>> xdDial(std::chrono::milliseconds limit, const nlohmann::json& req) {
  return xdDialPath(xdSockPath("xd.sock"), limit, base::jsonEncode(req) + "\n");
}

base::Error xdCall(nlohmann::json* result, std::chrono::milliseconds limit, const nlohmann::json& req) {
  auto link = xdDial(limit, req);
  if (!link) return link.error();
  // The largest answer is the sidebar's model of a busy app.
  auto line = (*link)->readLine(64 << 20);
  if (!line) return line.error();
  auto v = base::jsonParse(*line);
  // Returns null when the answer did not parse, is not an object or lacks the key, so the checks
  // below need no cases of their own.
  auto member = [&](const char* k) -> const nlohmann::json* {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(k);
    return it == v->end() ? nullptr : &*it;
  };
  const nlohmann::json* okv = member("ok");
  // Only a boolean true is success; a missing "ok", 1 or "true" counts as failure.
  if (!okv || !okv->is_boolean() || !okv->get<bool>()) {
    const nlohmann::json* ev = member("error");
    std::string e = ev && ev->is_string() ? ev->get<std::string>() : std::string();
    return base::newError(e.empty() ? "the desktop app did not answer" : e);
  }
  // The caller gets the whole object, "ok" included, and may pass null to learn only of success.
  // On failure its value is left untouched.
  if (result) *result = std::move(*v);
  return {};
}

}  // namespace vxm
