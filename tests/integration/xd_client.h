// A small client of the agent-session socket for the tests: one request line, the reply, and
// the typed frames of a live view, each wait limited to a minute: the host answers a start
// only once the tab runs, which on a loaded machine takes many seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plat/fd.h"
#include "plat/net.h"

namespace vxmtest {

/// A connected socket to `path`, or an empty descriptor.
inline plat::Fd xdDialUnix(const std::string& path) {
  auto fd = plat::unixConnect(path);
  return fd ? std::move(*fd) : plat::Fd();
}

inline bool xdSendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    auto r = plat::sendSome(fd, b.data(), b.size());
    if (r.n > 0) b.remove_prefix(static_cast<size_t>(r.n));
    else if (r.err || r.n == 0) return false;
  }
  return true;
}

/// Up to 64 KiB once the socket is readable; empty at the end or after a minute of silence.
inline std::string xdRecv(int fd) {
  auto w = plat::waitIO(fd, false, -1, 60000);
  if (!w || *w != plat::Wake::ready) return "";
  char buf[65536];
  auto r = plat::recvSome(fd, buf, sizeof buf);
  return r.n > 0 ? std::string(buf, static_cast<size_t>(r.n)) : std::string();
}

/// Everything until the peer closes (or a minute of silence).
inline std::string xdReadToEnd(int fd) {
  std::string out;
  for (std::string got; !(got = xdRecv(fd)).empty();) out += got;
  return out;
}

/// One connection: reads lines and typed frames through its own buffer.
class xdTestConn {
 public:
  explicit xdTestConn(const std::string& path) : fd_(xdDialUnix(path)) {}
  bool ok() const { return fd_.get() >= 0; }
  bool send(std::string_view b) { return xdSendAll(fd_.get(), b); }
  /// One typed frame to the host.
  bool sendFrame(char type, std::string_view payload) {
    std::string f(1, type);
    auto n = static_cast<uint32_t>(payload.size());
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
    f.append(payload);
    return send(f);
  }
  std::optional<std::string> line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }
  struct frame {
    char type;
    std::string payload;
  };
  std::optional<frame> next() {
    for (;;) {
      if (buf_.size() >= 5) {
        uint32_t n = 0;
        for (int i = 1; i <= 4; i++) n = (n << 8) | static_cast<unsigned char>(buf_[i]);
        if (buf_.size() >= 5 + n) {
          frame f{buf_[0], buf_.substr(5, n)};
          buf_.erase(0, 5 + n);
          return f;
        }
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  bool fill() {
    std::string got = xdRecv(fd_.get());
    buf_ += got;
    return !got.empty();
  }
  plat::Fd fd_;
  std::string buf_;
};

}  // namespace vxmtest
