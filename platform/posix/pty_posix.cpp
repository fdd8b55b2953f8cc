#include "plat/pty.h"

#include "spawn_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace plat {

namespace {

int setSize(int fd, int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  return ::ioctl(fd, TIOCSWINSZ, &ws) == 0 ? 0 : errno;
}

int openMaster(Fd& master, std::string& slavePath) {
  master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return errno;
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return errno;
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return rc;
  slavePath = name;
  return 0;
}

}  // namespace

SysError openPty(int cols, int rows, Fd& master, Fd& slave) {
  std::string path;
  if (int rc = openMaster(master, path); rc != 0) return SysError(rc);
  slave.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return SysError(errno);
  return SysError(setSize(master.get(), cols, rows));
}

SysError spawnPty(const SpawnOptions& o, int cols, int rows, PtyProcess& out) {
  return SysError(detail::spawnOnPty(o, cols, rows, -1, -1, out));
}

int detail::spawnOnPty(const SpawnOptions& o, int cols, int rows, int keepFd, int keepAs, PtyProcess& out) {
  std::string prog = programPath(o);
  if (prog.empty()) return ENOENT;
  Fd master;
  std::string slavePath;
  if (int rc = openMaster(master, slavePath); rc != 0) return rc;
  if (int rc = setSize(master.get(), cols, rows); rc != 0) return rc;
  // A kept descriptor is moved above the standard ones first: a dup2 onto itself would keep
  // its close-on-exec mark.
  Fd high;
  if (keepFd >= 0) {
    high.reset(::fcntl(keepFd, F_DUPFD_CLOEXEC, 10));
    if (!high.valid()) return errno;
  }

  // posix_spawn (no fork in a threaded parent): the child makes its own session first, and the
  // first terminal a session leader opens without O_NOCTTY becomes its controlling terminal.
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
  posix_spawn_file_actions_addopen(&fa, 0, slavePath.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  if (high.valid()) posix_spawn_file_actions_adddup2(&fa, high.get(), keepAs);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

  if (int rc = detail::spawnPrepared(prog, o, &fa, &at, out.proc); rc != 0) return rc;
  out.master = std::move(master);
  return 0;
}

SysError resizePty(int masterFd, int cols, int rows) { return SysError(setSize(masterFd, cols, rows)); }

}  // namespace plat
