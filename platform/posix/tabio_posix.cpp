#include "plat/tabio.h"

#include "spawn_posix.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>

namespace plat {

SysError spawnPtyKeeping(const SpawnOptions& o, int cols, int rows, int keepFd, PtyProcess& out) {
  return SysError(detail::spawnOnPty(o, cols, rows, keepFd, keptFd, out));
}

void setCloseOnExec(int fd) {
  int fl = ::fcntl(fd, F_GETFD);
  if (fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

SysResult<int> setPipeSize(int fd, int bytes) {
  int r = ::fcntl(fd, F_SETPIPE_SZ, bytes);
  if (r >= 0) return r;
  int err = errno;
  // An unprivileged process may not pass the system's limit: take what it allows.
  int got = ::fcntl(fd, F_GETPIPE_SZ);
  if (got < 0) return std::unexpected(SysError(err));
  return got;
}

SysResult<Wake> waitWritable(int fd, int stopFd, int timeoutMs) {
  struct pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, stopFd >= 0 ? 2 : 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(SysError(errno));
    if (r == 0) return Wake::timeout;
    if (stopFd >= 0 && (p[1].revents & POLLIN)) return Wake::stopped;
    if (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) return Wake::ready;
    if (p[0].revents & POLLNVAL) return std::unexpected(SysError(EBADF));
  }
}

void ignoreStopSignals() {
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::signal(s, SIG_IGN);
}

}  // namespace plat
