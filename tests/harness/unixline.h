// One line asked of a local socket server, as its clients ask: connect, send, read what comes
// until a whole line is there.
#pragma once

#include <string>

#include "plat/fd.h"
#include "plat/net.h"

namespace vxmtest {

/// The connection (still open, so the server's session lasts) and what came back on it.
struct UnixAnswer {
  plat::Fd fd;        ///< invalid when nothing answered at `path`
  std::string first;  ///< the first line, without its line feed; what came when no whole line did
};

/// Sends `line` to the socket at `path` and waits up to `limitMs` for each piece of the answer.
inline UnixAnswer unixAsk(const std::string& path, const std::string& line, int limitMs = 10000) {
  UnixAnswer a;
  auto fd = plat::unixConnect(path, 2000);
  if (!fd) return a;
  (void)plat::writeAll(fd->get(), line);
  char buf[4096];
  while (a.first.find('\n') == std::string::npos) {
    auto w = plat::waitIO(fd->get(), false, -1, limitMs);
    if (!w || *w != plat::Wake::ready) break;
    auto n = plat::readSome(fd->get(), buf);
    if (n.err || n.n <= 0) break;
    a.first.append(buf, static_cast<size_t>(n.n));
  }
  a.first = a.first.substr(0, a.first.find('\n'));
  a.fd = std::move(*fd);
  return a;
}

}  // namespace vxmtest
