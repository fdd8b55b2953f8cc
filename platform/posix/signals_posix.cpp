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
#include <unistd.h>
#include <unwind.h>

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

}  // namespace

void guardGroup(int pgid) {
  static const bool armed = (armGroupGuard(), true);
  (void)armed;
  if (pgid <= 0) return;
  for (auto& g : gGuarded) {
    int free = 0;
    if (g.compare_exchange_strong(free, pgid)) return;
  }
}

void unguardGroup(int pgid) {
  if (pgid <= 0) return;
  for (auto& g : gGuarded) {
    int mine = pgid;
    if (g.compare_exchange_strong(mine, 0)) return;
  }
}

}  // namespace plat
