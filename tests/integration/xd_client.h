// A small client of the agent-session socket for the tests: one request line, the reply, and
// the typed frames of a live view, on a plain blocking socket with a 10 s time limit.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vxmtest {

/// A connected socket to `path`, or -1.
inline int xdDialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool xdSendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// Everything until the peer closes (or 10 s of silence).
inline std::string xdReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

/// One connection: reads lines and typed frames through its own buffer.
class xdTestConn {
 public:
  explicit xdTestConn(const std::string& path) : fd_(xdDialUnix(path)) {}
  ~xdTestConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  xdTestConn(const xdTestConn&) = delete;
  xdTestConn& operator=(const xdTestConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view b) { return xdSendAll(fd_, b); }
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
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

}  // namespace vxmtest
