#include "plat/tabio.h"

#include "spawn_posix.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/ptyjob.h"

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

namespace {

volatile sig_atomic_t gWindowEnd = 0;

void onWindowEnd(int) { gWindowEnd = 1; }

}  // namespace

bool watchWindowEnd() {
  struct sigaction sa {};
  sa.sa_handler = onWindowEnd;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // a wait in progress ends with EINTR
  ::sigaction(SIGUSR1, &sa, nullptr);
  // The parent's death sends the same signal; a parent that died before this call left
  // another parent behind.
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (::getppid() != parent || parent == 1) gWindowEnd = 1;
  return gWindowEnd != 0;
}

bool windowEndHeard() { return gWindowEnd != 0; }

SysError askWindowEnd(int pid) {
  if (pid <= 0) return SysError(ESRCH);
  return signalChecked(pid, processStartTime(pid), SIGUSR1);
}

bool reapEnded(int pid, ExitStatus& st) {
  bool found = false;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r <= 0) break;
    if (r != pid) continue;
    found = true;
    st.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    st.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return found;
}

}  // namespace plat
