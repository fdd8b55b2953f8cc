/*
 * Starts programs on new pseudo terminals and resizes those terminals. Each start opens a master,
 * learns the path of its slave and sets the size, then takes one of two ways: posix_spawn for the
 * plain case, or a clone3 made by hand when a cgroup or a parent-death signal is asked for. Starts
 * with such a signal run on one lasting thread, to which other threads hand jobs through a queue.
 * The spawn calls pass the master to the caller only once the program has started; on failure it
 * closes with the function.
 */
#include "plat/pty.h"

#include "spawn_posix.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <linux/sched.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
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
  // The slave can't be opened before unlockpt has run, so both calls come before its path is
  // handed out.
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return errno;
  char name[128];
  // This variant fills our own buffer, where ptsname uses a static one that threads would share.
  // It returns the error number.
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
  // Both ends share one size, so setting it through the master is enough for the slave.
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
  // Set before the start, so the program's first look at its terminal already finds the right
  // size.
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
  // An ignored signal stays ignored across an exec, and the mask is inherited too. Without the
  // defaults and the empty mask the program could miss a Ctrl-C or a hangup because of how this
  // process is set up.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGWINCH}) sigaddset(&def, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &def);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&fa, 0, slavePath.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  // dup2 leaves `keepAs` without the close-on-exec mark, so it alone survives into the program;
  // the high copy closes in the child at the exec and in the parent on return.
  if (high.valid()) posix_spawn_file_actions_adddup2(&fa, high.get(), keepAs);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

  if (int rc = detail::spawnPrepared(prog, o, &fa, &at, out.proc); rc != 0) return rc;
  out.master = std::move(master);
  return 0;
}

namespace {

// One thread for the whole process that runs the starts with a parent-death signal: the kernel
// sends that signal when the starting thread ends, and this one never does.
class spawnThread {
 public:
  static int run(const std::function<int()>& job) {
    // Never destroyed: the thread outlives main's end. A child forked from this process has
    // the object but not its thread, so it makes its own.
    static std::mutex made;
    static spawnThread* self = nullptr;
    static pid_t owner = 0;
    spawnThread* mine;
    {
      std::lock_guard g(made);
      if (owner != ::getpid()) {
        self = new spawnThread();
        owner = ::getpid();
      }
      mine = self;
    }
    // `made` is released by now, so other threads can queue their jobs while this one waits.
    return mine->call(job);
  }

 private:
  spawnThread() {
    std::thread([this] { loop(); }).detach();
  }
  // Queues the job and blocks until it has run. The queued lambda refers to locals of this frame,
  // which stay alive because the wait ends only at `done`. A job must not call run itself: the
  // single thread would wait for itself.
  int call(const std::function<int()>& job) {
    std::unique_lock lk(mu_);
    int rc = -1;
    bool done = false;
    jobs_.push_back([&] {
      int r = job();
      std::lock_guard g(mu_);
      rc = r;
      done = true;
      cv_.notify_all();
    });
    // Callers and the loop wait on the same condition variable, so all are woken: a single wake-up
    // could land on a caller whose job is not done yet.
    cv_.notify_all();
    cv_.wait(lk, [&] { return done; });
    return rc;
  }
  void loop() {
    for (;;) {
      std::function<void()> j;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !jobs_.empty(); });
        j = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs with `mu_` released, since the queued lambda locks it to store the result.
      j();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Between the clone and the exec the child is a copy of a threaded process: only system calls.
[[noreturn]] void childFail(int pipeFd, int err) {
  (void)!::write(pipeFd, &err, sizeof err);
  ::_exit(127);
}

// Returns 0 or an errno; `refused` is set only when clone3 itself fails, which tells a kernel's
// refusal from a program that could not start. Strings and pointer arrays are built before the
// clone, because an allocation in the child could wait on a lock that some other thread held at
// that moment.
int cloneOnPty(const std::string& prog, const SpawnOptions& o, const std::string& slavePath, const PtyExtras& x,
               Process& out, bool& refused) {
  std::vector<std::string> argv{o.program};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envCopy = o.env ? *o.env : std::vector<std::string>();
  for (auto& e : envCopy) ev.push_back(e.data());
  ev.push_back(nullptr);
  // No `env` means the environment of this process; one that is given but empty starts the program
  // with none.
  char* const* envp = o.env ? ev.data() : environ;
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();

  int pipeFds[2];
  // The pipe tells how the start went: a successful exec closes the child's write end and the
  // parent reads nothing, a failed step writes its errno first.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  std::shared_lock starting(detail::startsMu());
  // With every signal blocked across the clone, none of this process's handlers can run in the
  // child before it has reset them.
  pthread_sigmask(SIG_SETMASK, &all, &old);

  clone_args ca{};
  // CLONE_VFORK holds the calling thread until the child has called exec or ended. With a cgroup
  // given, the child is in it from its first instruction.
  ca.flags = CLONE_VFORK | (x.cgroupFd >= 0 ? CLONE_INTO_CGROUP : 0);
  ca.exit_signal = SIGCHLD;
  if (x.cgroupFd >= 0) ca.cgroup = static_cast<uint64_t>(x.cgroupFd);
  long pid = ::syscall(SYS_clone3, &ca, sizeof ca);
  if (pid == 0) {
    for (int s = 1; s < NSIG; s++) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      (void)::sigaction(s, &sa, nullptr);
    }
    // The signal covers only a parent that ends after this call, so the parent is looked at once
    // it is armed, not before.
    if (x.parentDeathSignal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, x.parentDeathSignal, 0, 0, 0) != 0) childFail(pipeFds[1], errno);
      if (::getppid() != parent) ::_exit(127);  // the parent already ended
    }
    if (::setsid() < 0) childFail(pipeFds[1], errno);
    int t = ::open(slavePath.c_str(), O_RDWR);
    if (t < 0) childFail(pipeFds[1], errno);
    for (int fd = 0; fd < 3; fd++)
      if (t != fd && ::dup2(t, fd) < 0) childFail(pipeFds[1], errno);
    if (t > 2) ::close(t);
    if (cwd && ::chdir(cwd) != 0) childFail(pipeFds[1], errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(prog.c_str(), av.data(), envp);
    childFail(pipeFds[1], errno);
  }
  // Saved at once, before the calls below can change errno.
  int cloneErr = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    refused = true;
    return cloneErr;
  }
  int childErr = 0;
  ssize_t n;
  do n = ::read(pipeFds[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  // The child reported an error and is ending, so it is reaped here and leaves no zombie. A
  // missing program, for one, comes back as ENOENT.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    while (::waitpid(static_cast<pid_t>(pid), &st, 0) < 0 && errno == EINTR) {
    }
    return childErr != 0 ? childErr : ECHILD;
  }
  out.pid = static_cast<int>(pid);
  // If no pidfd can be had, `pidfd` is left invalid and the start still counts as a success.
  out.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  detail::noteStarted(out.pid);
  return 0;
}

}  // namespace

SysError spawnPtyWith(const SpawnOptions& o, int cols, int rows, const PtyExtras& x, PtyProcess& out, bool* refused) {
  bool sysRefused = false;
  if (refused) *refused = false;
  if (x.cgroupFd < 0 && x.parentDeathSignal == 0) return spawnPty(o, cols, rows, out);
  std::string prog = detail::programPath(o);
  if (prog.empty()) return SysError(ENOENT);
  Fd master;
  std::string slavePath;
  if (int rc = openMaster(master, slavePath); rc != 0) return SysError(rc);
  if (int rc = setSize(master.get(), cols, rows); rc != 0) return SysError(rc);
  auto job = [&] { return cloneOnPty(prog, o, slavePath, x, out.proc, sysRefused); };
  // Capturing by reference holds on both ways, since onSpawnThread returns only after the job has
  // run.
  int rc = x.parentDeathSignal != 0 ? detail::onSpawnThread(job) : job();
  if (refused) *refused = sysRefused;
  if (rc != 0) return SysError(rc);
  out.master = std::move(master);
  return {};
}

SysError resizePty(int masterFd, int cols, int rows) { return SysError(setSize(masterFd, cols, rows)); }

int detail::onSpawnThread(const std::function<int()>& job) { return spawnThread::run(job); }

}  // namespace plat
