/*
 * Finds the processes of a terminal job by session, parent or environment variable, reaps ended
 * ones and signals running ones. Each search walks /proc afresh, and a process that vanishes on
 * the way is left out. Waits and signals go through pidfds, which stay with one process even when
 * its number is given out again. A caller that wants to signal later keeps the id together with
 * the start time, and signalChecked compares both.
 */
#include "plat/ptyjob.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "plat/proc.h"
#include "procstat_posix.h"

namespace plat {

using detail::eachPid;

namespace {

// out[0] is field 3 (state), out[3] field 6 (session).
bool statAfterName(long pid, std::vector<std::string>& out) { return detail::statFields(pid, out) && out.size() > 3; }

}  // namespace

// Makes one successful write, which may take less than all of `data`: the caller goes on from the
// returned count. Only an interrupted call is repeated; a full non-blocking descriptor comes back
// as EAGAIN.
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
  eachPid([&](long pid) {
    std::vector<std::string> f;
    if (!statAfterName(pid, f)) return;
    // An ended process keeps its stat line until it is reaped; counted here, it would make a
    // finished session look alive.
    if (f[0] == "Z" || f[0] == "X") return;
    if (std::strtol(f[3].c_str(), nullptr, 10) == sid) out.push_back(static_cast<int>(pid));
  });
  return out;
}

namespace {

bool idsOf(long pid, ProcIds& out) {
  std::vector<std::string> f;
  if (!detail::statFields(pid, f) || f.size() < 20 || f[0] == "Z" || f[0] == "X") return false;
  out.pid = static_cast<int>(pid);
  out.ppid = static_cast<int>(std::strtol(f[1].c_str(), nullptr, 10));
  out.pgrp = static_cast<int>(std::strtol(f[2].c_str(), nullptr, 10));
  out.session = static_cast<int>(std::strtol(f[3].c_str(), nullptr, 10));
  out.startTime = std::strtoull(f[19].c_str(), nullptr, 10);
  return true;
}

// The environment block of a process of ours (another user's is left alone even when readable).
bool envBlock(long pid, std::string& out) {
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  std::ifstream f(dir + "/environ", std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

std::string valueIn(const std::string& block, std::string_view name) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    std::string_view entry(block.data() + at, end - at);
    // The "=" must follow the name directly, so "PATH" does not match "PATHX=1". The length test
    // comes first and keeps that index inside the entry.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    at = end + 1;
  }
  return {};
}

}  // namespace

std::vector<ProcIds> childrenOf(int ppid) {
  std::vector<ProcIds> out;
  eachPid([&](long pid) {
    ProcIds ids;
    if (idsOf(pid, ids) && ids.ppid == ppid) out.push_back(ids);
  });
  return out;
}

bool procIds(int pid, ProcIds& out) { return pid > 0 && idsOf(pid, out); }

std::string processEnvValue(int pid, std::string_view name) {
  std::string block;
  if (pid <= 0 || !envBlock(pid, block)) return {};
  return valueIn(block, name);
}

std::vector<std::pair<int, std::string>> processesWithEnv(std::string_view name) {
  std::vector<std::pair<int, std::string>> out;
  eachPid([&](long pid) {
    std::string block;
    if (!envBlock(pid, block)) return;
    std::string v = valueIn(block, name);
    // A variable set to nothing reads the same as a missing one, so such a process is not listed.
    if (!v.empty()) out.emplace_back(static_cast<int>(pid), std::move(v));
  });
  return out;
}

int reapInherited() {
  int self = static_cast<int>(::getpid());
  int ownGroup = static_cast<int>(::getpgrp());
  std::vector<int> ended;
  eachPid([&](long pid) {
    std::vector<std::string> f;
    if (!detail::statFields(pid, f) || f.size() < 4 || f[0] != "Z") return;
    int ppid = static_cast<int>(std::strtol(f[1].c_str(), nullptr, 10));
    int pgrp = static_cast<int>(std::strtol(f[2].c_str(), nullptr, 10));
    int sid = static_cast<int>(std::strtol(f[3].c_str(), nullptr, 10));
    // Takes ended children that lead neither a group nor a session and are outside our own group.
    // With own group 10, pid 50 in group and session 40 is reaped, while pid 40 leading both is
    // left, so its exit status stays for whoever waits on it.
    if (ppid == self && pgrp != pid && sid != pid && pgrp != ownGroup) ended.push_back(static_cast<int>(pid));
  });
  int n = 0;
  for (int pid : ended) {
    int st;
    // Counts only what this call reaped: if another thread was faster, waitpid fails and adds 0.
    n += ::waitpid(pid, &st, WNOHANG) == pid;
  }
  return n;
}

bool reapIfEnded(int pid) {
  // waitpid would read 0 or a negative number as a group or as any child, and take a status that
  // belongs to someone else.
  if (pid <= 0) return true;
  int st;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  // ECHILD means it was reaped before or is no child of ours, and counts as ended; 0 means it
  // still runs. The exit status is dropped.
  return r == pid || (r < 0 && errno == ECHILD);
}

Fd pidfdOpen(int pid) {
  if (pid <= 0) return Fd();
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

SysError pidfdSignal(int pidfd, int sig) {
  if (pidfd < 0) return SysError(EBADF);
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? SysError() : SysError(errno);
}

// A pidfd turns readable when its process ends. A timeout of 0 only looks and a negative one waits
// without limit; after an interruption the full time starts again.
bool pidfdWait(int pidfd, int timeoutMs) {
  if (pidfd < 0) return false;
  struct pollfd p {};
  p.fd = pidfd;
  p.events = POLLIN;
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
  }
}

// With pid 4242 noted at start time 900 and its number reused at 1500, the result is ESRCH and no
// signal is sent. A start time of 0 is refused in the same way.
SysError signalChecked(int pid, uint64_t startTime, int sig) {
  Fd fd = pidfdOpen(pid);
  if (!fd.valid()) return SysError(ESRCH);
  // The pidfd pins the process: when the start time still matches now, it is the same one.
  if (startTime == 0 || processStartTime(pid) != startTime) return SysError(ESRCH);
  return pidfdSignal(fd.get(), sig);
}

}  // namespace plat
