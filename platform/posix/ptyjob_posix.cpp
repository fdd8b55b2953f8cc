#include "plat/ptyjob.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "plat/proc.h"
#include "procstat_posix.h"

namespace plat {

namespace {

// out[0] is field 3 (state), out[3] field 6 (session).
bool statAfterName(long pid, std::vector<std::string>& out) { return detail::statFields(pid, out) && out.size() > 3; }

}  // namespace

IoResult writeSome(int fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return {static_cast<long>(n), {}};
    if (errno == EINTR) continue;
    return {0, SysError(errno)};
  }
}

std::vector<int> sessionMembers(int sid) {
  std::vector<int> out;
  if (sid <= 0) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != 0 || pid <= 0) continue;
    std::vector<std::string> f;
    if (!statAfterName(pid, f)) continue;
    if (f[0] == "Z" || f[0] == "X") continue;
    if (std::strtol(f[3].c_str(), nullptr, 10) == sid) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

Fd pidfdOpen(int pid) {
  if (pid <= 0) return Fd();
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

SysError pidfdSignal(int pidfd, int sig) {
  if (pidfd < 0) return SysError(EBADF);
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? SysError() : SysError(errno);
}

SysError signalChecked(int pid, uint64_t startTime, int sig) {
  Fd fd = pidfdOpen(pid);
  if (!fd.valid()) return SysError(ESRCH);
  // The pidfd pins the process: when the start time still matches now, it is the same one.
  if (startTime == 0 || processStartTime(pid) != startTime) return SysError(ESRCH);
  return pidfdSignal(fd.get(), sig);
}

}  // namespace plat
