#include "plat/sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "plat/fd.h"
#include "plat/fs.h"

// Rights newer than the system headers may know; the kernel's ABI version decides at run time
// which of them are asked for.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

// The rule set's attributes as the kernel reads them; older system headers stop at the first.
struct rulesetAttr {
  uint64_t handledAccessFs = 0;
  uint64_t handledAccessNet = 0;
  uint64_t scoped = 0;
};
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

namespace plat {

namespace {

int fail(std::string& why, const std::string& step, int err) {
  why = step + ": " + errnoText(err);
  return err;
}

// Writes one small control file of /proc/self; returns 0 or errno.
int writeProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  IoResult r = writeAll(fd, text);
  ::close(fd);
  return r.err.number();
}

// Our own uid and gid stay ours inside the new user namespace, so files keep their owners.
int mapIds(uid_t uid, gid_t gid) {
  if (int rc = writeProcFile("/proc/self/setgroups", "deny"); rc != 0 && rc != ENOENT) return rc;
  if (int rc = writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")) return rc;
  return writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

constexpr unsigned long kShutFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

int hideDir(const std::string& dir, std::string& why) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;  // nothing there to see
    return fail(why, "could not look at " + dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return fail(why, "could not hide " + dir, ENOTDIR);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY | kShutFlags, "size=4k,mode=0555") != 0)
    return fail(why, "could not hide " + dir, errno);
  return 0;
}

// Lays a fresh tmpfs over the folder and binds the kept entries of the real folder (reached
// through a descriptor opened before the tmpfs covered it) back into place.
int veilDir(const SandboxVeil& v, std::string& why) {
  Fd dfd(::open(v.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return fail(why, "could not open " + v.dir, errno);
  }
  struct stat dst;
  if (::fstat(dfd.get(), &dst) != 0) return fail(why, "could not look at " + v.dir, errno);
  struct kept {
    std::string name;
    mode_t type;
  };
  std::vector<kept> entries;
  for (const auto& name : v.keep) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    struct stat st;
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    entries.push_back({name, st.st_mode & S_IFMT});
  }
  char opts[32];
  std::snprintf(opts, sizeof opts, "size=64k,mode=%o", static_cast<unsigned>(dst.st_mode & 07777));
  if (::mount("tmpfs", v.dir.c_str(), "tmpfs", kShutFlags, opts) != 0)
    return fail(why, "could not veil " + v.dir, errno);
  std::string src = "/proc/self/fd/" + std::to_string(dfd.get()) + "/";
  for (const auto& e : entries) {
    std::string target = v.dir + "/" + e.name;
    if (e.type == S_IFLNK) {
      char buf[4096];
      ssize_t n = ::readlinkat(dfd.get(), e.name.c_str(), buf, sizeof buf - 1);
      if (n < 0) continue;
      if (::symlink(std::string(buf, static_cast<size_t>(n)).c_str(), target.c_str()) != 0)
        return fail(why, "could not put back " + target, errno);
      continue;
    }
    if (e.type == S_IFDIR) {
      if (::mkdir(target.c_str(), 0700) != 0) return fail(why, "could not put back " + target, errno);
    } else {
      int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) return fail(why, "could not put back " + target, errno);
      ::close(fd);
    }
    if (::mount((src + e.name).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return fail(why, "could not put back " + target, errno);
  }
  if (::mount(nullptr, v.dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kShutFlags, nullptr) != 0)
    return fail(why, "could not veil " + v.dir, errno);
  return 0;
}

// Neither the command nor anything it starts keeps a capability, even as root: the bounding
// set goes empty, so no later exec can grant one.
int dropCapabilities(std::string& why) {
  for (int cap = 0; cap < 64; cap++) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;  // past the last capability this kernel knows
    return fail(why, "could not drop capabilities", errno);
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return fail(why, "could not drop capabilities", errno);
  return 0;
}

int restrictWrites(int abi, const std::vector<std::string>& writable, std::string& why) {
  uint64_t handled = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                     LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                     LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                     LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
  const uint64_t fileRights = handled & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE);

  rulesetAttr attr;
  attr.handledAccessFs = handled;
  // From ABI 6 the domain also keeps abstract unix sockets and signals to itself; before it,
  // the first field alone is handed over, as those kernels know no more.
  size_t attrSize = sizeof attr.handledAccessFs;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attrSize = sizeof attr;
  }
  Fd rs(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0)));
  if (!rs.valid()) return fail(why, "could not make a Landlock rule set", errno);
  for (const auto& path : writable) {
    Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) continue;  // a folder that is gone (or hidden) gets no rule
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) continue;
    landlock_path_beneath_attr pb{};
    pb.allowed_access = S_ISDIR(st.st_mode) ? handled : fileRights;
    pb.parent_fd = fd.get();
    if (::syscall(SYS_landlock_add_rule, rs.get(), LANDLOCK_RULE_PATH_BENEATH, &pb, 0) != 0)
      return fail(why, "could not allow writes in " + path, errno);
  }
  if (::syscall(SYS_landlock_restrict_self, rs.get(), 0) != 0)
    return fail(why, "could not apply the Landlock rules", errno);
  return 0;
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture value for this machine"
#endif

// A terminal the command still holds open (its standard handles) must not take typed input
// from it: TIOCSTI would put keys into the person's shell, TIOCLINUX can paste on a console.
// Other architectures and x32 numbers could reach ioctl by another number, so they are refused.
int blockTerminalInput(std::string& why) {
  constexpr uint32_t kX32Bit = 0x40000000;
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 4),
      // The request is an unsigned int: only the low half of the argument counts.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fp{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fp, 0, 0) != 0)
    return fail(why, "could not block terminal input", errno);
  return 0;
}

}  // namespace

int landlockAbi() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

// The steps of enterSandbox; 0 or the errno of the step the kernel refused.
static int enterSteps(const SandboxSpec& spec, std::string& why) {
  // Checked first, so a kernel without Landlock changes nothing before refusing.
  int abi = landlockAbi();
  if (abi < 1) return fail(why, "the kernel offers no Landlock", ENOSYS);

  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  // The PID namespace holds the processes the command starts: none of them can name a process
  // outside it, and its init ending ends every one of them.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) == 0) {
    if (int rc = mapIds(uid, gid)) return fail(why, "could not map our ids into the new user namespace", rc);
  } else {
    int err = errno;
    // Root may be kept from user namespaces (a container) yet still own its mounts.
    if (uid != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
      return fail(why, "the kernel refused a user, mount and PID namespace", err);
  }
  // Nothing laid over a folder here may show outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(why, "could not make the mounts private", errno);
  for (const auto& dir : spec.hide)
    if (int rc = hideDir(dir, why)) return rc;
  for (const auto& v : spec.veils)
    if (int rc = veilDir(v, why)) return rc;

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(why, "could not set no_new_privs", errno);
  if (int rc = dropCapabilities(why)) return rc;
  if (int rc = blockTerminalInput(why)) return rc;
  return restrictWrites(abi, spec.writable, why);
}

namespace {

// What init tells the helper once: the command could not start (err), or how it ended.
struct initReport {
  int32_t startErr = 0;
  int32_t code = -1;
  int32_t signal = 0;
  int32_t alone = 0;  ///< nothing else runs: init ends now
};

int pidfdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void noop(int) {}

// The namespace's init: starts the command, passes the person's signals on to it, reaps every
// process orphaned inside, and reports the command's end. It outlives the command while
// processes the command left behind still run, until they end or `asker` (the program that
// asked for the command) ends; the helper ending first is a stop. Init's end ends them all.
[[noreturn]] void initMain(const SpawnOptions& o, int report, int helper, int asker) {
  // Init holds descriptors of processes outside; the command must not take them over by
  // tracing it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD}) {
    sigaddset(&set, s);
    // Init takes only signals it handles; blocked, they wait in the signal descriptor.
    struct sigaction sa {};
    sa.sa_handler = noop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(s, &sa, nullptr);
  }
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  // A helper that cannot hear the report has gone: that is a stop, and init ends.
  auto tell = [&](const initReport& r) {
    IoResult w = writeAll(report, std::string_view(reinterpret_cast<const char*>(&r), sizeof r));
    ::close(report);
    if (w.err) ::_exit(137);
  };

  Process cmd;
  if (SysError e = startChild(o, cmd)) {
    tell(initReport{e.number(), -1, 0});
    ::_exit(127);
  }
  // Init keeps none of the command's streams: a reader waiting for their end is not held up
  // by processes left running.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; fd++)
    if (null >= 0) ::dup2(null, fd);
  bool running = true;
  for (;;) {
    bool none = false, ended = false;
    initReport rep;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) none = errno == ECHILD;
      if (r <= 0) break;
      if (r == cmd.pid && running) {
        running = false;
        ended = true;
        if (WIFEXITED(status)) rep.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) rep.signal = WTERMSIG(status);
      }
    }
    if (ended) {
      rep.alone = none;
      tell(rep);
    }
    if (none && !running) ::_exit(0);  // nothing is left
    pollfd fds[2] = {{sfd, POLLIN, 0}, {running ? helper : asker, POLLIN, 0}};
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) ::_exit(126);
    if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ::_exit(running ? 137 : 0);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo si;
      if (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si) && si.ssi_signo != SIGCHLD && running)
        ::kill(cmd.pid, static_cast<int>(si.ssi_signo));
    }
  }
}

volatile sig_atomic_t g_init = 0;

void forwardToInit(int sig) {
  if (g_init > 0) ::kill(g_init, sig);
}

}  // namespace

// runContained; 0 or the errno of a command that could not start.
static int runSteps(const SpawnOptions& o, ExitStatus& st) {
  Fd helper(pidfdOf(::getpid()));
  Fd asker(pidfdOf(::getppid()));
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno;
  Fd rd(pipefd[0]), wr(pipefd[1]);
  // Signals that arrive before init can pass them on wait until it runs.
  struct sigaction fw {
  }, old[4];
  fw.sa_handler = forwardToInit;
  sigemptyset(&fw.sa_mask);
  const int sigs[4] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  for (int i = 0; i < 4; i++) ::sigaction(sigs[i], &fw, &old[i]);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int i = 0; i < 4; i++) ::sigaction(sigs[i], &old[i], nullptr);
    return err;
  }
  if (pid == 0) {
    rd.reset();
    initMain(o, wr.release(), helper.get(), asker.get());
  }
  g_init = pid;
  wr.reset();
  initReport rep;
  size_t got = 0;
  while (got < sizeof rep) {
    ssize_t n = ::read(rd.get(), reinterpret_cast<char*>(&rep) + got, sizeof rep - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  for (int i = 0; i < 4; i++) ::sigaction(sigs[i], &old[i], nullptr);
  g_init = 0;
  if (got < sizeof rep) {
    // Init ended without a word: it was killed, and the namespace with it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    st = ExitStatus{};
    if (WIFSIGNALED(status)) {
      st.signal = WTERMSIG(status);
      st.code = 128 + st.signal;
    } else if (WIFEXITED(status)) {
      st.code = WEXITSTATUS(status);
    }
    return 0;
  }
  // Init ends at once when nothing else runs: it is reaped here rather than left to whoever
  // adopts it.
  if (rep.alone || rep.startErr) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (rep.startErr) return rep.startErr;
  st.signal = rep.signal;
  st.code = rep.signal ? 128 + rep.signal : rep.code;
  return 0;
}

SysError enterSandbox(const SandboxSpec& spec, std::string& why) { return SysError(enterSteps(spec, why)); }

SysError runContained(const SpawnOptions& o, ExitStatus& st) { return SysError(runSteps(o, st)); }

SysError ensurePrivateDir(const std::string& path) {
  if (SysError e = makeFolders(path, 0700)) return e;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SysError(errno);
  if (!S_ISDIR(st.st_mode)) return SysError(ENOTDIR);
  if (st.st_uid != ::geteuid()) return SysError(EPERM);
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return SysError(errno);
  return {};
}

}  // namespace plat
