#include "plat/tabio.h"

#include "spawn_posix.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace plat {

namespace {

int setSize(int fd, int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  return ::ioctl(fd, TIOCSWINSZ, &ws) == 0 ? 0 : errno;
}

}  // namespace

int spawnPtyKeeping(const SpawnOptions& o, int cols, int rows, int keepFd, PtyProcess& out) {
  std::string prog = lookPath(o.program);
  if (prog.empty()) return ENOENT;
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return errno;
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return errno;
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return rc;
  if (int rc = setSize(master.get(), cols, rows); rc != 0) return rc;
  // The kept descriptor is moved above the standard ones first: a dup2 onto itself would keep
  // its close-on-exec mark.
  Fd high(::fcntl(keepFd, F_DUPFD_CLOEXEC, 10));
  if (!high.valid()) return errno;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  sigset_t def, none;
  sigemptyset(&def);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGWINCH}) sigaddset(&def, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &def);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // A session leader's first terminal opened without O_NOCTTY becomes its controlling terminal.
  posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  posix_spawn_file_actions_adddup2(&fa, high.get(), keptFd);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  if (int rc = detail::spawnPrepared(prog, o, &fa, &at, out.proc); rc != 0) return rc;
  out.master = std::move(master);
  return 0;
}

void setCloseOnExec(int fd) {
  int fl = ::fcntl(fd, F_GETFD);
  if (fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

int setPipeSize(int fd, int bytes) {
  int r = ::fcntl(fd, F_SETPIPE_SZ, bytes);
  if (r >= 0) return r;
  int err = errno;
  // An unprivileged process may not pass the system's limit: take what it allows.
  int got = ::fcntl(fd, F_GETPIPE_SZ);
  return got >= 0 ? got : -err;
}

int waitWritable(int fd, int stopFd, int timeoutMs) {
  struct pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, stopFd >= 0 ? 2 : 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -2;
    if (r == 0) return -1;
    if (stopFd >= 0 && (p[1].revents & POLLIN)) return 1;
    if (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) return 0;
    if (p[0].revents & POLLNVAL) return -2;
  }
}

void ignoreStopSignals() {
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::signal(s, SIG_IGN);
}

}  // namespace plat
