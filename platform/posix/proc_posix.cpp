/*
 * Starts, waits for, signals and inspects processes on Linux. A start resolves the program first,
 * then goes through posix_spawn, or through fork when a parent-death signal is asked for; both
 * ways record the new pid and open a pidfd for it. The waiting functions remove the pid from that
 * record, and reapAdopted uses it to tell started children from orphans the kernel handed to this
 * process. Starts hold startsMu shared until the pid is recorded and reapAdopted holds it
 * exclusively; startedMu is the inner lock, taken after it.
 */
#include "plat/proc.h"

#include "procstat_posix.h"
#include "spawn_posix.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

extern char** environ;

namespace plat {

namespace {

// The pointers borrow from v, which must outlive the result and stay unchanged. An empty v gives
// just the closing null, which is a valid empty environment.
std::vector<char*> cstrs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The regular-file test matters because folders usually carry the execute bit too and would pass
// access alone.
bool executable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

using detail::statFields;

}  // namespace

std::string lookPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  // The default applies only when PATH is unset. A PATH set to nothing is one empty entry, so the
  // current folder is searched.
  return lookPathIn(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::string lookPathIn(const std::string& name, const std::string& p) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  size_t start = 0;
  // With p "/a::/b" and name "tool" this tries "/a/tool", "./tool" and "/b/tool", and the first
  // executable one wins.
  for (;;) {
    size_t end = p.find(':', start);
    std::string_view dir =
        std::string_view(p).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cand = std::string(dir.empty() ? "." : dir) + "/" + name;  // an empty entry is the current folder
    if (executable(cand)) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

namespace {

// posix_spawn cannot ask for a parent-death signal: such a child is forked, and until it runs
// the program it does only what is safe in the copy of a threaded process.
int startDying(const std::string& prog, const SpawnOptions& o, Process& out) {
  // Argument and environment arrays are built before the fork: another thread may hold the
  // allocator's lock at that moment, and the child's copy of it would never be released.
  std::vector<std::string> argv{o.program};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  auto av = cstrs(argv);
  std::vector<char*> ev;
  if (o.env) ev = cstrs(*o.env);
  char* const* envp = o.env ? ev.data() : environ;
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  int fds[3] = {o.stdinFd, o.stdoutFd, o.stderrFd};
  int report[2];
  // Carries the child's errno back. A successful execve closes the child's write end through
  // O_CLOEXEC, so the parent reads end of input; a failed step writes an int instead.
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t parent = ::getpid();
  sigset_t all, old;
  // With every signal blocked across the fork, no handler of this process can run in the child
  // before its dispositions are reset.
  sigfillset(&all);
  std::shared_lock starting(detail::startsMu());
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto failed = [&](int err) {
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    // execve resets caught signals by itself but keeps ignored ones ignored, so each is set to
    // default here.
    for (int s = 1; s < NSIG; s++) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      (void)::sigaction(s, &sa, nullptr);
    }
    if (::prctl(PR_SET_PDEATHSIG, o.parentDeathSignal, 0, 0, 0) != 0) failed(errno);
    // A parent that ended before prctl took effect would never trigger the signal; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);  // the parent already ended
    if (o.newSession) {
      if (::setsid() < 0) failed(errno);
    } else if (o.newProcessGroup && ::setpgid(0, 0) != 0) {
      failed(errno);
    }
    if (o.nullStdio) {
      int nul = ::open("/dev/null", O_RDWR);
      if (nul < 0) failed(errno);
      for (int fd = 0; fd < 3; fd++)
        if (nul != fd && ::dup2(nul, fd) < 0) failed(errno);
      // If one of 0 to 2 was closed, open may have returned that very number, which must then stay
      // open.
      if (nul > 2) ::close(nul);
    }
    // Comes after the null device, so descriptors given by the caller replace it one by one.
    for (int i = 0; i < 3; i++)
      if (fds[i] >= 0 && ::dup2(fds[i], i) < 0) failed(errno);
    for (auto [from, to] : o.passFds)
      if (::dup2(from, to) < 0) failed(errno);
    if (cwd && ::chdir(cwd) != 0) failed(errno);
    // The signal mask survives execve, so the program would otherwise start with everything
    // blocked. By now all dispositions are default.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(prog.c_str(), av.data(), envp);
    failed(errno);
  }
  // Saved at once, since the calls that follow may overwrite errno.
  int forkErr = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return forkErr;
  }
  int childErr = 0;
  ssize_t n;
  do n = ::read(report[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The child reported a failure and is exiting. It was never recorded, so it is reaped here and
  // no zombie remains.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return childErr != 0 ? childErr : ECHILD;
  }
  out.pid = pid;
  out.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  detail::noteStarted(pid);
  return 0;
}

// The record and its locks are never destroyed: a thread still running when the process exits
// (a child's waiter, a worker left to finish) may start or reap a child after main returned.
std::set<int>& startedChildren() {
  static auto* s = new std::set<int>;
  return *s;
}
std::mutex& startedMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

namespace detail {

std::shared_mutex& startsMu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}

void noteStarted(int pid) {
  std::lock_guard lk(startedMu());
  startedChildren().insert(pid);
}

void noteReaped(int pid) {
  std::lock_guard lk(startedMu());
  startedChildren().erase(pid);
}

}  // namespace detail

int reapAdopted() {
  // Waits out starts in progress. Otherwise a child that ended before its pid was recorded could
  // be taken for an orphan, and its exit status lost to its waiter.
  std::unique_lock starts(detail::startsMu());
  std::set<int> ours;
  {
    std::lock_guard lk(startedMu());
    ours = startedChildren();
  }
  int self = static_cast<int>(::getpid()), n = 0;
  std::vector<int> ended;
  detail::eachPid([&](long pid) {
    std::vector<std::string> f;
    // f[0] is the state letter and f[1] the parent's pid; only zombies are of interest.
    if (!detail::statFields(pid, f) || f.size() < 2 || f[0] != "Z") return;
    if (std::strtol(f[1].c_str(), nullptr, 10) == self && !ours.count(static_cast<int>(pid)))
      ended.push_back(static_cast<int>(pid));
  });
  for (int pid : ended) {
    int st;
    n += ::waitpid(pid, &st, WNOHANG) == pid;
  }
  return n;
}

SysError startChild(const SpawnOptions& o, Process& out) {
  std::string prog = detail::programPath(o);
  if (prog.empty()) return SysError(ENOENT);
  // The kernel sends this signal when the forking thread ends, so the fork must not run on a
  // caller's thread that may be short-lived.
  if (o.parentDeathSignal) return SysError(detail::onSpawnThread([&] { return startDying(prog, o, out); }));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t def, none;
  sigemptyset(&def);
  // Children start with default dispositions: our ignored SIGPIPE must not leak into them.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&def, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &def);
  posix_spawnattr_setsigmask(&at, &none);
  if (o.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (o.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means the child's own pid becomes the group id, so killGroup can be called with that
    // pid.
    posix_spawnattr_setpgroup(&at, 0);
  }
  posix_spawnattr_setflags(&at, flags);

  // File actions run in the order they are added: the caller's descriptors, added later, override
  // the null device.
  if (o.nullStdio) {
    for (int fd = 0; fd < 3; fd++)
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  int fds[3] = {o.stdinFd, o.stdoutFd, o.stderrFd};
  for (int i = 0; i < 3; i++)
    if (fds[i] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[i], i);
  // A copy under another number has no close-on-exec flag: the child keeps it.
  for (auto [from, to] : o.passFds) posix_spawn_file_actions_adddup2(&fa, from, to);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

  return SysError(detail::spawnPrepared(prog, o, &fa, &at, out));
}

namespace detail {

std::string programPath(const SpawnOptions& o) {
  // A given search path replaces PATH and does not extend it. A PATH inside o.env plays no part in
  // the lookup.
  return o.searchPath ? lookPathIn(o.program, *o.searchPath) : lookPath(o.program);
}

int spawnPrepared(const std::string& prog, const SpawnOptions& o, posix_spawn_file_actions_t* fa, posix_spawnattr_t* at,
                  Process& out) {
  // argv[0] is the name as the caller gave it, not the resolved path. This function also destroys
  // fa and at, whether the spawn succeeds or fails, so the caller must not use them afterwards.
  std::vector<std::string> argv{o.program};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  auto av = cstrs(argv);
  std::vector<char*> ev;
  if (o.env) ev = cstrs(*o.env);
  pid_t pid = -1;
  std::shared_lock starting(startsMu());
  int rc = posix_spawn(&pid, prog.c_str(), fa, at, av.data(), o.env ? ev.data() : environ);
  posix_spawn_file_actions_destroy(fa);
  posix_spawnattr_destroy(at);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return rc;
  out.pid = pid;
  out.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  noteStarted(pid);
  return 0;
}

}  // namespace detail

// Follows the shell's convention: exit 7 gives code 7, while an end by SIGTERM (15) gives signal
// 15 and code 143.
static ExitStatus decode(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
    st.code = 128 + st.signal;
  }
  return st;
}

ExitStatus waitProcess(Process& p) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(p.pid, &status, 0);
    if (r == p.pid) break;
    if (r < 0 && errno == EINTR) continue;
    // Reached when waitpid fails for a reason other than an interruption, for instance because the
    // child was already reaped. The pidfd and the record are then left as they are.
    return ExitStatus{};
  }
  detail::noteReaped(p.pid);
  p.pidfd.reset();
  return decode(status);
}

bool tryWaitProcess(Process& p, ExitStatus& st) {
  int status = 0;
  pid_t r = ::waitpid(p.pid, &status, WNOHANG);
  // False covers both a child still running and a failed waitpid; st is untouched in either case.
  if (r != p.pid) return false;
  detail::noteReaped(p.pid);
  p.pidfd.reset();
  st = decode(status);
  return true;
}

void killPid(int pid, int sig) {
  // kill gives 0 and negative numbers a wider meaning, such as the caller's whole group, so they
  // are ignored.
  if (pid > 0) ::kill(pid, sig);
}

void killGroup(int pgid, int sig) {
  if (pgid > 0) ::kill(-pgid, sig);
}

// Works on one pass over /proc, so processes started or reparented meanwhile can be missed. The
// root is not in the result. With 10 the parent of 11 and 12, and 11 the parent of 13, root 10
// gives 11, 12, 13.
std::vector<int> descendants(int root) {
  std::multimap<int, int> children;  // parent -> child
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end;
      long pid = std::strtol(e->d_name, &end, 10);
      // Skips entries such as "self", where parsing stops before the end of the name.
      if (*end != 0 || pid <= 0) continue;
      std::vector<std::string> f;
      if (statFields(pid, f) && f.size() > 1) children.emplace(std::stoi(f[1]), static_cast<int>(pid));
    }
    ::closedir(d);
  }
  std::vector<int> out;
  std::vector<int> queue{root};
  while (!queue.empty()) {
    int p = queue.back();
    queue.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

bool pidRunning(long long pid) {
  if (pid <= 0) return false;
  std::vector<std::string> f;
  if (!statFields(pid, f) || f.empty()) return false;
  // A zombie still has its pid and can be signalled, but it counts as ended here.
  return f[0] != "Z" && f[0] != "X";
}

uint64_t processStartTime(long long pid) {
  std::vector<std::string> f;
  // 0 stands for unknown. The fields start at the third of the stat line, so index 19 is field 22
  // and at least 20 must be present.
  if (pid <= 0 || !statFields(pid, f) || f.size() < 20) return 0;
  return std::strtoull(f[19].c_str(), nullptr, 10);  // field 22
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating null, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

int currentPid() { return static_cast<int>(::getpid()); }

void setNonDumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

int parentPid() { return static_cast<int>(::getppid()); }

// Silences output only; descriptor 0 keeps its source. If the null device cannot be opened,
// nothing changes.
void nullStdio() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
}

// While on, orphaned descendants become children of this process, and ended ones stay zombies
// until something such as reapAdopted waits for them.
SysError setChildSubreaper(bool on) {
  return ::prctl(PR_SET_CHILD_SUBREAPER, on ? 1UL : 0UL, 0UL, 0UL, 0UL) == 0 ? SysError() : SysError(errno);
}

// Lifts the soft limit to the hard one, which needs no privilege: 1024 of 4096 becomes 4096.
// Children started later inherit it.
SysResult<uint64_t> raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(SysError(errno));
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(SysError(errno));
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace plat
