#include "plat/signals.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <termios.h>
#include <poll.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace plat {

const int sigInt = SIGINT, sigTerm = SIGTERM, sigHup = SIGHUP;
const int sigKill = SIGKILL;

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

int gSignalWrite = -1;

void queueSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSignalWrite, &b, 1);
  errno = saved;
}

int gCrashFd = -1;
volatile sig_atomic_t gCrashing = 0;

int gResizeWrite = -1, gResizeRead = -1;

void queueResize(int) {
  int saved = errno;
  unsigned char b = 28;
  [[maybe_unused]] ssize_t n = ::write(gResizeWrite, &b, 1);
  errno = saved;
}

// The full-screen state a crash must undo, written before the report so that the report
// lands on the person's own screen and their keys echo again.
struct crashTerminal {
  int in = -1, out = -1;
  bool haveModes = false;
  struct termios modes {};
  char end[128] = {};
  size_t endLen = 0;
};
crashTerminal gCrashTerm;
volatile sig_atomic_t gCrashTermArmed = 0;

void undoTerminal() {
  if (!gCrashTermArmed) return;
  gCrashTermArmed = 0;
  if (gCrashTerm.endLen) {
    [[maybe_unused]] ssize_t n = ::write(gCrashTerm.out, gCrashTerm.end, gCrashTerm.endLen);
  }
  if (gCrashTerm.haveModes) ::tcsetattr(gCrashTerm.in, TCSANOW, &gCrashTerm.modes);
}

void writeBoth(const char* s, size_t n) {
  [[maybe_unused]] ssize_t a = ::write(2, s, n);
  if (gCrashFd >= 0) {
    [[maybe_unused]] ssize_t b = ::write(gCrashFd, s, n);
  }
}

void writeStr(const char* s) { writeBoth(s, std::strlen(s)); }

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    default: return "fatal signal";
  }
}

struct frameList {
  void** frames;
  int max;
  int n;
};

_Unwind_Reason_Code addFrame(_Unwind_Context* uc, void* arg) {
  auto* fl = static_cast<frameList*>(arg);
  if (fl->n >= fl->max) return _URC_END_OF_STACK;
  uintptr_t ip = _Unwind_GetIP(uc);
  if (ip == 0) return _URC_END_OF_STACK;
  fl->frames[fl->n++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

void onFatal(int sig) {
  if (gCrashing) _exit(128 + sig);
  gCrashing = 1;
  undoTerminal();
  // Only async-signal-safe calls here: write(2), the unwinder linked into the program (it
  // reads the loaded objects' unwind tables and allocates nothing) and backtrace_symbols_fd.
  // libc's backtrace() is not used: it opens libgcc_s.so.1 at its first call, which would
  // mean a dlopen inside the handler or a warm-up call at every start.
  writeStr("fatal error: ");
  writeStr(signalName(sig));
  writeStr("\n\nstack:\n");
  void* frames[64];
  frameList fl{frames, 64, 0};
  _Unwind_Backtrace(addFrame, &fl);
  int n = fl.n;
  ::backtrace_symbols_fd(frames, n, 2);
  if (gCrashFd >= 0) ::backtrace_symbols_fd(frames, n, gCrashFd);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

int watchTerminationSignals() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  gSignalWrite = p[1];
  struct sigaction sa {};
  sa.sa_handler = queueSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  // The watcher reads with a blocking read; only the write end must never block.
  ::fcntl(p[0], F_SETFL, 0);
  return p[0];
}

int watchResizeSignal() {
  static int fd = [] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    gResizeWrite = p[1];
    gResizeRead = p[0];
    struct sigaction sa {};
    sa.sa_handler = queueResize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
    return gResizeRead;
  }();
  return fd;
}

void keepCrashTerminal(int inFd, int outFd, std::string_view endSeq) {
  gCrashTermArmed = 0;
  gCrashTerm.in = inFd;
  gCrashTerm.out = outFd;
  gCrashTerm.haveModes = ::tcgetattr(inFd, &gCrashTerm.modes) == 0;
  gCrashTerm.endLen = std::min(endSeq.size(), sizeof gCrashTerm.end);
  std::memcpy(gCrashTerm.end, endSeq.data(), gCrashTerm.endLen);
  gCrashTermArmed = 1;
}

void forgetCrashTerminal() { gCrashTermArmed = 0; }

void armCrashReport(int fd) {
  if (fd >= 0) gCrashFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onFatal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &sa, nullptr);
}

namespace {

// The guarded groups: a fixed table, so the handler only reads atomics and calls kill(2).
constexpr int kGuarded = 4096;
std::atomic<int> gGuarded[kGuarded];

void onGuardedSignal(int sig) {
  for (auto& g : gGuarded)
    if (int pgid = g.load(); pgid > 0) ::kill(-pgid, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void armGroupGuard() {
  struct sigaction sa {};
  sa.sa_handler = onGuardedSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    // A handler someone else set (a sanitizer's, the crash report) stays: its report matters more.
    struct sigaction was {};
    if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_DFL && !(was.sa_flags & SA_SIGINFO))
      ::sigaction(s, &sa, nullptr);
  }
}

// A signal handler cannot run once this process is killed outright (SIGKILL, the kernel's
// out-of-memory killer, a test runner that kills a test's whole tree of processes at its
// time-out): each guarded group then has a keeper, a process that waits on a pipe whose only
// writer is this process and kills the group when the pipe closes. It is started by a second
// fork, so that it is no descendant of this process and a kill of this process's tree does not
// reach it. Where it can, it joins the group, so that the group's number stays taken while it
// waits and its kill can never reach a later group that was given the same number.
struct Keeper {
  int pgid = 0;
  int pid = 0;
  int pidFd = -1;  // the keeper is no child of ours: it is signalled and watched through this
  int writeFd = -1;
  bool reaped = false;  // the group's leader was reaped: only helpers it left may be in the group
};
std::mutex gKeepersMu;
std::vector<Keeper> gKeepers;

void forget(int pgid) {
  for (auto& g : gGuarded) {
    int mine = pgid;
    if (g.compare_exchange_strong(mine, 0)) return;
  }
}

[[noreturn]] void runKeeper(int pgid, int readFd, int reportFd, bool member) {
  // Only async-signal-safe calls: the fork copied one thread of a process that may hold locks.
  // Every signal stays blocked (the kernel's own call, past any interceptor): the group's own
  // signals (a test's SIGTERM to its child's group) are not for the keeper, and the handlers it
  // inherited would act on the whole test's table.
  sigset_t all;
  sigfillset(&all);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, _NSIG / 8);
  if (member && ::setpgid(0, pgid) != 0) ::_exit(1);
  // Only once it is in the group does the starter learn who it is.
  pid_t self = ::getpid();
  if (::write(reportFd, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) ::_exit(1);
  int lo = std::min(readFd, reportFd), hi = std::max(readFd, reportFd);
  ::close(reportFd);
  if (lo > 0) ::close_range(0, static_cast<unsigned>(lo) - 1, 0);
  ::close_range(static_cast<unsigned>(lo) + 1, static_cast<unsigned>(hi) - 1, 0);
  ::close_range(static_cast<unsigned>(hi) + 1, ~0U, 0);
  char b;
  for (;;) {
    ssize_t n = ::read(readFd, &b, 1);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::kill(-pgid, SIGKILL);
  ::_exit(0);
}

int startKeeper(int pgid) {
  int p[2], r[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 0;
  if (::pipe2(r, O_CLOEXEC) != 0) {
    ::close(p[0]);
    ::close(p[1]);
    return 0;
  }
  // A group in another session (a child on its own terminal leads a session) cannot be joined.
  const bool member = ::getsid(pgid) == ::getsid(0);
  pid_t mid = ::fork();
  if (mid == 0) {
    ::close(p[1]);
    ::close(r[0]);
    if (::fork() == 0) runKeeper(pgid, p[0], r[1], member);
    ::_exit(0);
  }
  ::close(p[0]);
  ::close(r[1]);
  pid_t k = 0;
  size_t got = 0;
  if (mid > 0) {
    while (got < sizeof k) {
      ssize_t n = ::read(r[0], reinterpret_cast<char*>(&k) + got, sizeof k - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    int st;
    while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(r[0]);
  // The keeper waits on the pipe we still hold: it runs while its handle is taken.
  int pidFd = got == sizeof k ? static_cast<int>(::syscall(SYS_pidfd_open, k, 0)) : -1;
  if (pidFd < 0) {
    ::close(p[1]);  // a keeper that did start ends on the closed pipe
    return 0;
  }
  std::lock_guard lk(gKeepersMu);
  gKeepers.push_back(Keeper{pgid, static_cast<int>(k), pidFd, p[1], false});
  return static_cast<int>(k);
}

// Ends a keeper without its kill: its group is gone already, or holds nothing but it.
void endKeeper(const Keeper& k) {
  ::syscall(SYS_pidfd_send_signal, k.pidFd, SIGKILL, nullptr, 0);
  // A child subreaper adopts the keeper when its middle process ends: it is then ours to reap
  // (for any other process the wait ends at once).
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(k.pidFd), &info, WEXITED) < 0 && errno == EINTR) {
  }
  ::close(k.writeFd);
  ::close(k.pidFd);
}

// Whether the keeper itself was killed already (by a kill of its whole group).
bool ended(const Keeper& k) {
  if (k.pidFd < 0) return false;
  pollfd p{k.pidFd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The groups of the processes now running (not ended), keepers left out: one lean pass over
// /proc, as cheap as it can be made, since it runs for every batch of finished children.
std::set<int> busyGroups(const std::set<int>& keepers) {
  std::set<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  char path[64], buf[1024];
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != 0 || pid <= 0 || keepers.count(static_cast<int>(pid))) continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // After the name's closing parenthesis: state, parent, group.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close && std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && state != 'Z') out.insert(pgrp);
  }
  ::closedir(d);
  return out;
}

// Keepers whose child was reaped wait here while their group may still hold helpers; they are
// looked at in batches, so that a test starting many short children pays for one pass over
// /proc now and then instead of one for each.
constexpr size_t kIdleBatch = 16;

// Ends the keepers (of reaped children) whose group holds nothing else any more.
void endIdle() {
  std::vector<Keeper> idle;
  {
    std::lock_guard lk(gKeepersMu);
    std::set<int> keepers;
    for (const Keeper& k : gKeepers) keepers.insert(k.pid);
    const std::set<int> busy = busyGroups(keepers);
    for (auto it = gKeepers.begin(); it != gKeepers.end();) {
      if (it->reaped && (ended(*it) || !busy.count(it->pgid))) {
        idle.push_back(*it);
        it = gKeepers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Keeper& k : idle) {
    forget(k.pgid);
    endKeeper(k);
  }
}

}  // namespace

int guardGroup(int pgid) {
  static const bool armed = (armGroupGuard(), true);
  (void)armed;
  if (pgid <= 0) return 0;
  const int keeper = startKeeper(pgid);
  for (auto& g : gGuarded) {
    int free = 0;
    if (g.compare_exchange_strong(free, pgid)) break;
  }
  return keeper;
}

void endGroup(int pgid) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGKILL);
  std::optional<Keeper> k;
  {
    std::lock_guard lk(gKeepersMu);
    auto it = std::find_if(gKeepers.begin(), gKeepers.end(), [&](const Keeper& x) { return x.pgid == pgid; });
    if (it != gKeepers.end()) {
      k = *it;
      gKeepers.erase(it);
    }
  }
  forget(pgid);
  if (k) endKeeper(*k);
}

void unguardGroup(int pgid) {
  if (pgid <= 0) return;
  size_t idle = 0;
  bool found = false;
  {
    std::lock_guard lk(gKeepersMu);
    for (Keeper& k : gKeepers) {
      if (k.pgid == pgid) k.reaped = found = true;
      idle += k.reaped;
    }
  }
  // Without a keeper nothing holds the group's number once its leader was reaped.
  if (!found) forget(pgid);
  if (idle >= kIdleBatch) endIdle();
}

void endIdleKeepers() { endIdle(); }

}  // namespace plat
