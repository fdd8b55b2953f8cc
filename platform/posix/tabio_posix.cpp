#include "plat/tabio.h"

#include "spawn_posix.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
volatile sig_atomic_t gHandOver = 0;

void onWindowEnd(int) { gWindowEnd = 1; }

void onHandOver(int, siginfo_t* info, void*) {
  // The parent's end no longer ends the tab: from here on the named window's does. Cleared
  // in the handler, so a parent that ends right after the signal cannot still end the tree.
  ::prctl(PR_SET_PDEATHSIG, 0);
  if (info && info->si_code == SI_QUEUE && info->si_value.sival_int > 0) gHandOver = info->si_value.sival_int;
}

}  // namespace

bool watchWindowEnd() {
  struct sigaction sa {};
  sa.sa_handler = onWindowEnd;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // a wait in progress ends with EINTR
  ::sigaction(SIGUSR1, &sa, nullptr);
  struct sigaction ho {};
  ho.sa_sigaction = onHandOver;
  sigemptyset(&ho.sa_mask);
  ho.sa_flags = SA_SIGINFO;
  ::sigaction(SIGUSR2, &ho, nullptr);
  // The parent's death sends the same signal; a parent that died before this call left
  // another parent behind.
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (::getppid() != parent || parent == 1) gWindowEnd = 1;
  return gWindowEnd != 0;
}

bool windowEndHeard() { return gWindowEnd != 0; }

SysError askHandOver(int hostPid, int windowPid) {
  if (hostPid <= 0 || windowPid <= 0) return SysError(ESRCH);
  union sigval v {};
  v.sival_int = windowPid;
  return ::sigqueue(hostPid, SIGUSR2, v) == 0 ? SysError() : SysError(errno);
}

int handOverHeard() {
  int w = gHandOver;
  gHandOver = 0;
  return w;
}

bool isPtyMaster(int fd) {
  unsigned n = 0;
  return ::ioctl(fd, TIOCGPTN, &n) == 0;
}

int pidOfPidfd(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  char line[256];
  int pid = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "Pid:", 4) == 0) pid = atoi(line + 4);
  fclose(f);
  return pid > 0 ? pid : -1;
}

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
