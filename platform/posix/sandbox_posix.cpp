#include "plat/sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "passwd_internal.h"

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
constexpr long kKeyctlJoinSessionKeyring = 1;  // KEYCTL_JOIN_SESSION_KEYRING

// Whether `path` is `dir` or lies beneath it.
bool beneath(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Makes the folders of `path` below `top` (a folder of our own tmpfs), so something can be put
// at that place.
int makePlace(const std::string& top, const std::string& path, bool dir) {
  for (size_t i = top.size() + 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    bool last = i == path.size();
    if (last && !dir) {
      int fd = ::open(part.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno != EEXIST) return errno;
      if (fd >= 0) ::close(fd);
    } else if (::mkdir(part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
      return errno;
    }
  }
  return 0;
}

struct mountAttr {
  uint64_t attrSet = 0, attrClr = 0, propagation = 0, usernsFd = 0;
};
constexpr uint64_t kMountAttrRdonly = 0x1;
constexpr unsigned kAtRecursive = 0x8000;

// Makes a mount and every mount below it read-only.
int readOnlyTree(const std::string& path) {
  mountAttr attr;
  attr.attrSet = kMountAttrRdonly;
  if (::syscall(SYS_mount_setattr, AT_FDCWD, path.c_str(), kAtRecursive, &attr, sizeof attr) == 0) return 0;
  if (errno != ENOSYS) return errno;
  // Before mount_setattr only the top one can be made so.
  return ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 ? 0 : errno;
}

std::vector<std::string> g_privateDirs;  // the private folders laid down, for later steps

int hideDir(const std::string& dir, std::string& why) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // A place we may not look into is out of the command's reach as well: it runs with no
    // more rights than this step (another account's home named by a user namespace's root, say).
    if (errno == EACCES) return 0;
    if (errno != ENOENT && errno != ENOTDIR) return fail(why, "could not look at " + dir, errno);
    // In a private folder only we could make it: it is made there and covered like the rest.
    auto top = std::find_if(g_privateDirs.begin(), g_privateDirs.end(),
                            [&](const std::string& d) { return beneath(dir, d) && dir != d; });
    if (top == g_privateDirs.end()) return 0;  // nothing there to see
    // Nor where its folder is not there either: only a place whose folder came back is made.
    struct stat pst;
    if (std::string parent = dir.substr(0, dir.rfind('/')); ::stat(parent.c_str(), &pst) != 0) return 0;
    // Where a read-only place of the person's comes back, nothing can be made: it stays as is.
    if (int rc = makePlace(*top, dir, true)) return rc == EROFS ? 0 : fail(why, "could not hide " + dir, rc);
    if (::stat(dir.c_str(), &st) != 0) return fail(why, "could not look at " + dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // A file reads empty: the null device laid over it, read-only.
    if (::mount("/dev/null", dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return fail(why, "could not hide " + dir, errno);
    if (int rc = readOnlyTree(dir)) return fail(why, "could not hide " + dir, rc);
    return 0;
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY | kShutFlags, "size=4k,mode=0555") != 0)
    return fail(why, "could not hide " + dir, errno);
  return 0;
}

// Writes the files of `files` that lie beneath `dir`, a covered folder whose tmpfs was laid
// just now, in that tmpfs only: each folder on the way is one of its own (no link, no place
// that came back), and the file is new there.
int writeFiles(const std::string& dir, const std::vector<SandboxFile>& files, std::string& why) {
  struct stat top;
  if (::stat(dir.c_str(), &top) != 0) return fail(why, "could not look at " + dir, errno);
  for (const auto& f : files) {
    if (!beneath(f.path, dir) || f.path == dir) continue;
    std::string parent = f.path.substr(0, f.path.rfind('/'));
    if (parent.size() > dir.size())
      if (int rc = makePlace(dir, parent, true); rc && rc != EEXIST) continue;
    auto pfd = openNoLinks(parent, O_PATH | O_DIRECTORY);
    struct stat pst;
    if (!pfd || ::fstat(pfd->get(), &pst) != 0 || pst.st_dev != top.st_dev) continue;
    std::string name = f.path.substr(f.path.rfind('/') + 1);
    auto fd = openAt(pfd->get(), name, oflags::write | oflags::create | oflags::exclusive, 0600);
    if (!fd) continue;
    if (IoResult r = writeAll(fd->get(), f.text); r.err) return fail(why, "could not write " + f.path, r.err.number());
  }
  return 0;
}

// Lays a fresh tmpfs over a folder, then binds back the kept paths inside it, each opened before
// the tmpfs covered it and without following a link on the way (one that is itself a link comes
// back as that link). A shared folder such as /tmp becomes a writable one of the command's own:
// Landlock lets the command write anywhere below it, so what comes back read-only is made so by
// its mount. A covered folder keeps its mode and is made read-only once its places are back. The
// writable places come back on top, writable.
int layOver(const std::string& dir, bool shared, const std::vector<std::string>& readOnly,
            const std::vector<std::string>& writable, const std::vector<SandboxFile>& files, std::string& why) {
  struct stat dst;
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return 0;
  struct kept {
    std::string path;
    Fd fd;
    mode_t type = 0;
    bool ro = true;
  };
  std::vector<kept> back;
  auto collect = [&](const std::vector<std::string>& list, bool ro) {
    std::vector<std::string> sorted(list);
    std::sort(sorted.begin(), sorted.end());
    std::string last;
    for (const auto& k : sorted) {
      if (!beneath(k, dir) || k == dir) continue;
      if (!last.empty() && beneath(k, last)) continue;  // comes back with its folder
      // A place that is writable too comes back once, writable.
      if (ro && std::find(writable.begin(), writable.end(), k) != writable.end()) continue;
      auto fd = openNoLinks(k, O_PATH | O_NOFOLLOW);
      if (!fd) continue;  // missing, or reached through a link: it stays out of sight
      struct stat st;
      if (::fstat(fd->get(), &st) != 0) continue;
      last = k;
      back.push_back({k, std::move(*fd), st.st_mode & S_IFMT, ro});
    }
  };
  collect(readOnly, true);
  collect(writable, false);
  // A covered folder where everything that comes back is read-only is made so in one pass at
  // the end, not a pass for each place (the mounts are most of a start's cost in a lived-in home).
  const bool allReadOnly =
      !shared && std::all_of(back.begin(), back.end(), [](const kept& b) { return b.ro || b.type == S_IFLNK; });
  char opts[32];
  std::snprintf(opts, sizeof opts, "mode=%o", shared ? 01777u : static_cast<unsigned>(dst.st_mode & 07777));
  const std::string what = shared ? "could not give the command a private " : "could not cover ";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | (shared ? 0 : MS_NOEXEC), opts) != 0)
    return fail(why, what + dir, errno);
  bool shut = false;  // read-only already, with all beneath it
  for (const auto& b : back) {
    if (b.type == S_IFLNK) {
      char buf[4096];
      ssize_t n = ::readlinkat(b.fd.get(), "", buf, sizeof buf - 1);
      if (n < 0) continue;
      std::string parent = b.path.substr(0, b.path.rfind('/'));
      if (parent.size() > dir.size())
        if (int rc = makePlace(dir, parent, true); rc && rc != EROFS)
          return fail(why, "could not put back " + b.path, rc);
      if (::symlink(std::string(buf, static_cast<size_t>(n)).c_str(), b.path.c_str()) != 0 && errno != EEXIST)
        return fail(why, "could not put back " + b.path, errno);
      continue;
    }
    if (int rc = makePlace(dir, b.path, b.type == S_IFDIR); rc && rc != EROFS)
      return fail(why, "could not put back " + b.path, rc);
    std::string src = "/proc/self/fd/" + std::to_string(b.fd.get());
    if (::mount(src.c_str(), b.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return fail(why, "could not put back " + b.path, errno);
    if (b.ro && !allReadOnly)
      if (int rc = readOnlyTree(b.path)) return fail(why, "could not put back " + b.path, rc);
  }
  // A file is written in the covered folder nearest it; a shared one only gets the folders on the
  // way, so that the covered folder is there to be laid over.
  for (const auto& f : files)
    if (shared && beneath(f.path, dir))
      if (int rc = makePlace(dir, f.path.substr(0, f.path.rfind('/')), true); rc && rc != EROFS && rc != EEXIST)
        return fail(why, "could not put back " + f.path, rc);
  if (!shared)
    if (int rc = writeFiles(dir, files, why)) return rc;
  if (allReadOnly) {
    mountAttr attr;
    attr.attrSet = kMountAttrRdonly;
    if (::syscall(SYS_mount_setattr, AT_FDCWD, dir.c_str(), kAtRecursive, &attr, sizeof attr) != 0) {
      if (errno != ENOSYS) return fail(why, what + dir, errno);
      // Before mount_setattr each place is made read-only on its own.
      for (const auto& b : back)
        if (b.type != S_IFLNK)
          if (int rc = readOnlyTree(b.path)) return fail(why, "could not put back " + b.path, rc);
    } else {
      shut = true;  // the covering mount too: it was made nosuid, nodev and noexec
    }
  }
  if (shared) {
    g_privateDirs.push_back(dir);
  } else if (!shut &&
             ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kShutFlags, nullptr) != 0) {
    return fail(why, what + dir, errno);
  }
  return 0;
}

// A /dev of the command's own: the few devices a program writes to or reads from in the course
// of things, bound from the system's, and a fresh terminal instance for the terminals the
// command opens itself. The system's terminals (the person's other windows, whose input a
// reader there would take) and every other device stay out of sight.
int ownDev(std::string& why) {
  struct device {
    const char* name;
    Fd fd;
  };
  std::vector<device> devices;
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    Fd fd(::open((std::string("/dev/") + name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) devices.push_back({name, std::move(fd)});
  }
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") != 0)
    return fail(why, "could not give the command a /dev of its own", errno);
  for (const auto& d : devices) {
    std::string at = std::string("/dev/") + d.name;
    int fd = ::open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(why, "could not put back " + at, errno);
    ::close(fd);
    std::string src = "/proc/self/fd/" + std::to_string(d.fd.get());
    if (::mount(src.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return fail(why, "could not put back " + at, errno);
  }
  for (const char* dir : {"/dev/shm", "/dev/pts"})
    if (::mkdir(dir, 0755) != 0) return fail(why, std::string("could not make ") + dir, errno);
  // Its terminals are numbered from 0 in an instance nobody else shares.
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
    return fail(why, "could not give the command terminals of its own", errno);
  const std::pair<const char*, const char*> links[] = {{"pts/ptmx", "/dev/ptmx"},
                                                       {"/proc/self/fd", "/dev/fd"},
                                                       {"/proc/self/fd/0", "/dev/stdin"},
                                                       {"/proc/self/fd/1", "/dev/stdout"},
                                                       {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto& [to, at] : links)
    if (::symlink(to, at) != 0) return fail(why, std::string("could not make ") + at, errno);
  if (::mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NOEXEC, nullptr) != 0)
    return fail(why, "could not give the command a /dev of its own", errno);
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

// A folder whose sockets a contained command may reach; `dev` not 0: only on that file system.
struct socketDir {
  std::string path;
  uint64_t dev = 0;
};

// What init lays down when it starts: the write rules, and the folders whose sockets the
// command may connect to (real paths).
struct pendingRules {
  int abi = 0;
  std::vector<std::string> writable;
  std::vector<SandboxLabelled> labelled;
  std::string bindRefusal;
};
pendingRules g_pending;

// The real path of an open descriptor.
std::string fdPath(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void note(const std::string& text) { (void)writeAll(2, "vxm: " + text + "\n"); }

// Opens a labelled folder only if it is still the one that was labelled; else says why not.
Fd openLabelled(const SandboxLabelled& l) {
  std::string why;
  Fd out;
  auto fd = openNoLinks(l.dir, O_PATH | O_DIRECTORY);
  struct stat st;
  if (l.dev == 0 && l.ino == 0) {
    why = "its label does not say which folder it was given to";
  } else if (!fd) {
    if (fd.error().is(errNotFound)) return out;  // a folder that is gone opens nothing
    why = fd.error().is(errLoop) ? "a link lies on its path" : fd.error().text();
  } else if (::fstat(fd->get(), &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) {
    why = "it is no longer the folder that was labelled";
  } else {
    return std::move(*fd);
  }
  note(l.dir + " was not opened to this command's writes (" + why + "); give the chat its folder again");
  return out;
}

int restrictWrites(int abi, const std::vector<std::string>& writable, const std::vector<SandboxLabelled>& labelled,
                   std::vector<socketDir>& socketDirs, std::string& why) {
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
  std::vector<std::pair<std::string, Fd>> opened;
  for (const auto& path : writable) {
    Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.valid()) opened.emplace_back(path, std::move(fd));  // one that is gone (or hidden) gets no rule
  }
  for (const auto& l : labelled)
    if (Fd fd = openLabelled(l); fd.valid()) opened.emplace_back(l.dir, std::move(fd));
  for (const auto& [path, fd] : opened) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) continue;
    landlock_path_beneath_attr pb{};
    pb.allowed_access = S_ISDIR(st.st_mode) ? handled : fileRights;
    pb.parent_fd = fd.get();
    if (::syscall(SYS_landlock_add_rule, rs.get(), LANDLOCK_RULE_PATH_BENEATH, &pb, 0) != 0)
      return fail(why, "could not allow writes in " + path, errno);
    // Of a private folder only its own file system counts: the person's folders that come back
    // inside it are other mounts.
    bool priv = std::find(g_privateDirs.begin(), g_privateDirs.end(), path) != g_privateDirs.end();
    if (S_ISDIR(st.st_mode))
      if (std::string real = fdPath(fd.get()); !real.empty()) socketDirs.push_back({real, priv ? st.st_dev : 0});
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
// io_uring is refused too: its operations (a connect among them) pass no system-call filter.
int blockTerminalInput(std::string& why) {
  constexpr uint32_t kX32Bit = 0x40000000;
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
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

bool sandboxChecksConnect() {
  // A filter with a listener is refused outright (EFAULT for no program) where the kernel knows
  // the flag; pidfd_getfd of nothing says EBADF where it exists.
  errno = 0;
  long sizes = ::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, nullptr);
  bool notif = sizes != 0 && errno == EFAULT;
  errno = 0;
  bool getfd = ::syscall(SYS_pidfd_getfd, -1, 0, 0) < 0 && errno == EBADF;
  return notif && getfd;
}

// The steps of enterSandbox; 0 or the errno of the step the kernel refused.
static int enterSteps(const SandboxSpec& spec, std::string& why) {
  // Checked first, so a kernel without Landlock changes nothing before refusing.
  int abi = landlockAbi();
  if (abi < 1) return fail(why, "the kernel offers no Landlock", ENOSYS);
  // The working folder is looked up again once everything is laid over: the old one would
  // still lead to what the mounts cover.
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return fail(why, "could not name the working folder", errno);

  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  // The PID namespace holds the processes the command starts: none of them can name a process
  // outside it, and its init ending ends every one of them.
  // Its own IPC namespace: no System V segment, queue or semaphore of the person's is in reach.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) == 0) {
    if (int rc = mapIds(uid, gid)) return fail(why, "could not map our ids into the new user namespace", rc);
  } else {
    int err = errno;
    // Root may be kept from user namespaces (a container) yet still own its mounts.
    if (uid != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) != 0)
      return fail(why, "the kernel refused a user, mount, PID and IPC namespace", err);
  }
  // A new, empty session keyring: the keys the person's session holds are not the command's.
  // A kernel without keyrings has none to reach.
  if (::syscall(SYS_keyctl, kKeyctlJoinSessionKeyring, nullptr) < 0 && errno != ENOSYS)
    return fail(why, "could not give the command a keyring of its own", errno);
  // Nothing laid over a folder here may show outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(why, "could not make the mounts private", errno);
  if (int rc = ownDev(why)) return rc;
  g_privateDirs.clear();
  std::vector<std::string> writable = spec.writable;
  for (const auto& l : spec.labelled) writable.push_back(l.dir);
  for (const auto& dir : spec.privateDirs)
    if (int rc = layOver(dir, true, spec.keep, writable, spec.files, why)) return rc;
  // A covered folder in one laid over before is covered where it shows there: brought back, or
  // made on the way down to a place that came back. Outer folders first.
  std::vector<std::string> covered(spec.covered);
  std::sort(covered.begin(), covered.end());
  covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
  for (const auto& dir : covered) {
    // Of the files, those whose nearest covered folder this is.
    std::vector<SandboxFile> mine;
    for (const auto& f : spec.files)
      if (beneath(f.path, dir) && std::none_of(covered.begin(), covered.end(), [&](const std::string& c) {
            return c.size() > dir.size() && beneath(c, dir) && beneath(f.path, c);
          }))
        mine.push_back(f);
    if (int rc = layOver(dir, false, spec.keep, writable, mine, why)) return rc;
  }
  for (const auto& dir : spec.hide)
    if (int rc = hideDir(dir, why)) return rc;
  if (::chdir(cwd) != 0) return fail(why, std::string("could not enter the working folder ") + cwd, errno);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(why, "could not set no_new_privs", errno);
  if (int rc = dropCapabilities(why)) return rc;
  if (int rc = blockTerminalInput(why)) return rc;
  g_pending.abi = abi;
  g_pending.writable = spec.writable;
  for (const auto& d : g_privateDirs) g_pending.writable.push_back(d);
  g_pending.labelled = spec.labelled;
  g_pending.bindRefusal = spec.bindRefusal;
  return 0;
}

namespace {

// What init tells the helper once: the command could not start (err), or how it ended.
struct initReport {
  int32_t startErr = 0;
  int32_t code = -1;
  int32_t signal = 0;
  int32_t stepErr = 0;  ///< a sandbox step init could not take; `why` follows
};

int pidfdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void noop(int) {}

// ---- the connect check
//
// Every connect() of the command stops in the kernel until init has looked at it. Init does the
// connect itself, on its own copy of the command's socket and with its own copy of the address,
// and hands back the result: what it checked is what connects, whatever the command changes in
// its memory or its descriptor table meanwhile. A pathname socket is opened first (links
// followed, as connect follows them) and reached through that descriptor, and only when it lies
// beneath a folder the command may write. A datagram sent with an address (sendto, sendmsg,
// sendmmsg) is a connection of one message: it is sent the same way, by init, to the checked
// address. sendmsg and sendmmsg stop every time (their address lies in memory no filter reads),
// and init sends those too: a call let through would read the command's memory again.

struct connectCheck {
  int listener = -1;
  std::vector<socketDir> allowed;
  std::atomic<int> busy{0};
  std::atomic<int> told{0};  ///< refusals of a bind said to the command so far
};

int idValid(int listener, uint64_t id) { return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0 ? 0 : ESRCH; }

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

// The thread group a thread id belongs to, from /proc; 0 when it is gone.
pid_t groupOf(pid_t tid) {
  Fd f(::open(("/proc/" + std::to_string(tid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return 0;
  char buf[4096];
  ssize_t n = ::read(f.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* at = std::strstr(buf, "\nTgid:");
  return at ? static_cast<pid_t>(std::atol(at + 6)) : 0;
}

// What a notification speaks of: the calling thread (a pidfd whose descriptor table is the
// caller's) and its thread group. Threads other than the leader are named by their own id,
// which a plain pidfd_open refuses: PIDFD_THREAD takes it where the kernel has it (6.9), else
// the group's leader is opened. Either is checked against the notification afterwards: while
// the caller still waits in it, its thread group (and so the leader's number) is alive.
struct caller {
  pid_t tid = 0, tgid = 0;
  Fd pidfd;
};

int callerOf(connectCheck& c, const seccomp_notif& n, caller& who) {
  who.tid = static_cast<pid_t>(n.pid);
  who.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, who.tid, PIDFD_THREAD)));
  if (!who.pidfd.valid() && errno == EINVAL) {
    pid_t leader = groupOf(who.tid);
    if (leader > 0) who.pidfd.reset(pidfdOf(leader));
  }
  if (!who.pidfd.valid() || idValid(c.listener, n.id)) return ESRCH;
  return 0;
}

// Reads `len` bytes of the caller's memory at `at`: 0 or an errno.
int readMem(pid_t tid, uint64_t at, void* out, size_t len) {
  if (len == 0) return 0;
  iovec local{out, len}, remote{reinterpret_cast<void*>(at), len};
  return ::syscall(SYS_process_vm_readv, tid, &local, 1, &remote, 1, 0) == static_cast<long>(len) ? 0 : EFAULT;
}

// A copy of the caller's descriptor `fd`.
int takeFd(const caller& who, uint64_t fd, Fd& out) {
  out.reset(static_cast<int>(::syscall(SYS_pidfd_getfd, who.pidfd.get(), static_cast<int>(fd), 0)));
  return out.valid() ? 0 : (errno == EBADF ? EBADF : errno);
}

// The address a socket of the caller's may be given, checked: a pathname unix socket is opened
// here and named through that descriptor (`via` holds it open while the address is used), and
// only when it lies beneath a folder the command may write; other addresses stay as they are.
int checkedAddr(connectCheck& c, const seccomp_notif& n, const caller& who, int domain, sockaddr_storage& addr,
                socklen_t& len, Fd& via) {
  const size_t pathAt = offsetof(sockaddr_un, sun_path);
  auto* un = reinterpret_cast<sockaddr_un*>(&addr);
  if (domain != AF_UNIX || addr.ss_family != AF_UNIX || len <= pathAt || un->sun_path[0] == '\0') return 0;
  std::string path(un->sun_path, ::strnlen(un->sun_path, len - pathAt));
  Fd base;
  if (path[0] != '/') {
    base.reset(::open(("/proc/" + std::to_string(who.tid) + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid() || idValid(c.listener, n.id)) return ESRCH;
  }
  Fd target(::openat(base.valid() ? base.get() : AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC));
  if (!target.valid()) return errno;
  struct stat st;
  if (::fstat(target.get(), &st) != 0) return errno;
  if (!S_ISSOCK(st.st_mode)) return ECONNREFUSED;
  std::string real = fdPath(target.get());
  if (std::none_of(c.allowed.begin(), c.allowed.end(),
                   [&](const socketDir& d) { return beneath(real, d.path) && (d.dev == 0 || d.dev == st.st_dev); }))
    return EACCES;
  std::string name = "/proc/self/fd/" + std::to_string(target.get());
  addr = sockaddr_storage{};
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, name.c_str(), name.size() + 1);
  len = static_cast<socklen_t>(pathAt + name.size() + 1);
  via = std::move(target);
  return 0;
}

int domainOf(int sock) {
  int domain = -1;
  socklen_t dl = sizeof domain;
  return ::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &dl) == 0 ? domain : -1;
}

// The connect of one notification done on the command's behalf: 0 or an errno.
int connectFor(connectCheck& c, const seccomp_notif& n) {
  caller who;
  if (int rc = callerOf(c, n, who)) return rc;
  Fd sock;
  if (int rc = takeFd(who, n.data.args[0], sock)) return rc;
  uint64_t len = n.data.args[2] & 0xffffffffu;
  sockaddr_storage addr{};
  if (len > sizeof addr) return EINVAL;
  if (readMem(who.tid, n.data.args[1], &addr, len)) return EFAULT;
  if (idValid(c.listener, n.id)) return ESRCH;
  int domain = domainOf(sock.get());
  if (domain < 0) return errno;
  socklen_t alen = static_cast<socklen_t>(len);
  Fd via;
  if (int rc = checkedAddr(c, n, who, domain, addr, alen, via)) return rc;
  return ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), alen) == 0 ? 0 : errno;
}

// ---- datagrams sent with an address

// What one message takes: a copy of everything the kernel would read of the caller's.
constexpr size_t kSendMax = 4 << 20;      // bytes of data (a stream takes a short send)
constexpr size_t kControlMax = 64 << 10;  // ancillary data, well above the kernel's own limit

struct message {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  bool hasAddr = false;
  std::string data;
  std::vector<char> control;
  std::vector<Fd> passed;  // the caller's descriptors an SCM_RIGHTS message hands on
  Fd via;
};

// Reads one msghdr of the caller's into `m`: 0 or an errno.
int readMessage(connectCheck& c, const seccomp_notif& n, const caller& who, int domain, int type, uint64_t at,
                message& m) {
  msghdr h{};
  if (readMem(who.tid, at, &h, sizeof h)) return EFAULT;
  if (h.msg_name && h.msg_namelen > 0) {
    if (h.msg_namelen > sizeof m.addr) return EINVAL;
    if (readMem(who.tid, reinterpret_cast<uint64_t>(h.msg_name), &m.addr, h.msg_namelen)) return EFAULT;
    m.addrLen = h.msg_namelen;
    m.hasAddr = true;
  }
  if (h.msg_iovlen > 1024) return EMSGSIZE;
  std::vector<iovec> iov(h.msg_iovlen);
  if (!iov.empty() && readMem(who.tid, reinterpret_cast<uint64_t>(h.msg_iov), iov.data(), iov.size() * sizeof(iovec)))
    return EFAULT;
  size_t total = 0;
  for (const auto& v : iov) total += std::min(v.iov_len, kSendMax);
  bool stream = type == SOCK_STREAM;
  if (total > kSendMax && !stream) return EMSGSIZE;
  m.data.resize(std::min(total, kSendMax));
  size_t got = 0;
  for (const auto& v : iov) {
    size_t take = std::min(v.iov_len, m.data.size() - got);
    if (take == 0) continue;
    if (readMem(who.tid, reinterpret_cast<uint64_t>(v.iov_base), m.data.data() + got, take)) return EFAULT;
    got += take;
  }
  if (h.msg_control && h.msg_controllen > 0) {
    if (h.msg_controllen > kControlMax) return ENOBUFS;
    m.control.resize(h.msg_controllen);
    if (readMem(who.tid, reinterpret_cast<uint64_t>(h.msg_control), m.control.data(), m.control.size())) return EFAULT;
    // Descriptors passed along are numbers of the caller's table: init passes its copies.
    msghdr walk{};
    walk.msg_control = m.control.data();
    walk.msg_controllen = m.control.size();
    for (cmsghdr* cm = CMSG_FIRSTHDR(&walk); cm; cm = CMSG_NXTHDR(&walk, cm)) {
      size_t room = m.control.size() - static_cast<size_t>(reinterpret_cast<char*>(cm) - m.control.data());
      if (cm->cmsg_len < CMSG_LEN(0) || cm->cmsg_len > room) return EINVAL;
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      auto* fds = reinterpret_cast<int*>(CMSG_DATA(cm));
      for (size_t i = 0; i < count; i++) {
        int theirs;
        std::memcpy(&theirs, fds + i, sizeof theirs);
        Fd mine;
        if (int rc = takeFd(who, static_cast<uint64_t>(static_cast<unsigned>(theirs)), mine)) return rc;
        int num = mine.get();
        std::memcpy(fds + i, &num, sizeof num);
        m.passed.push_back(std::move(mine));
      }
    }
  }
  if (idValid(c.listener, n.id)) return ESRCH;
  if (m.hasAddr) return checkedAddr(c, n, who, domain, m.addr, m.addrLen, m.via);
  return 0;
}

// Sends one message on init's copy of the socket; the count sent, or -errno.
long sendMessage(int sock, message& m, int flags) {
  iovec v{m.data.data(), m.data.size()};
  msghdr h{};
  if (m.hasAddr) {
    h.msg_name = &m.addr;
    h.msg_namelen = m.addrLen;
  }
  h.msg_iov = &v;
  h.msg_iovlen = 1;
  if (!m.control.empty()) {
    h.msg_control = m.control.data();
    h.msg_controllen = m.control.size();
  }
  // Init must not die of a broken stream; the caller gets the signal it would have got.
  ssize_t r = ::sendmsg(sock, &h, flags | MSG_NOSIGNAL);
  return r >= 0 ? static_cast<long>(r) : -errno;
}

void pipeSignal(const caller& who, int flags, long r) {
  if (r == -EPIPE && !(flags & MSG_NOSIGNAL)) {
    pid_t tgid = groupOf(who.tid);
    if (tgid > 0) ::syscall(SYS_tgkill, tgid, who.tid, SIGPIPE);
  }
}

// sendto, sendmsg or sendmmsg of one notification done on the command's behalf: what the call
// returns, or -errno.
long sendFor(connectCheck& c, const seccomp_notif& n) {
  caller who;
  if (int rc = callerOf(c, n, who)) return -rc;
  Fd sock;
  if (int rc = takeFd(who, n.data.args[0], sock)) return -rc;
  int domain = domainOf(sock.get());
  if (domain < 0) return -errno;
  int type = 0;
  socklen_t tl = sizeof type;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_TYPE, &type, &tl) != 0) return -errno;
  const int nr = n.data.nr;
  if (nr == SYS_sendto) {
    message m;
    uint64_t len = n.data.args[5] & 0xffffffffu;
    if (len > sizeof m.addr) return -EINVAL;
    if (readMem(who.tid, n.data.args[4], &m.addr, len)) return -EFAULT;
    m.addrLen = static_cast<socklen_t>(len);
    m.hasAddr = len > 0;
    size_t size = n.data.args[2];
    if (size > kSendMax && type != SOCK_STREAM) return -EMSGSIZE;
    m.data.resize(std::min(size, kSendMax));
    if (readMem(who.tid, n.data.args[1], m.data.data(), m.data.size())) return -EFAULT;
    if (idValid(c.listener, n.id)) return -ESRCH;
    if (m.hasAddr)
      if (int rc = checkedAddr(c, n, who, domain, m.addr, m.addrLen, m.via)) return -rc;
    int flags = static_cast<int>(n.data.args[3]);
    long r = sendMessage(sock.get(), m, flags);
    pipeSignal(who, flags, r);
    return r;
  }
  if (nr == SYS_sendmsg) {
    message m;
    if (int rc = readMessage(c, n, who, domain, type, n.data.args[1], m)) return -rc;
    int flags = static_cast<int>(n.data.args[2]);
    long r = sendMessage(sock.get(), m, flags);
    pipeSignal(who, flags, r);
    return r;
  }
  // sendmmsg: each message in turn, its length written back; an error after the first ends
  // the call with the count sent so far, as the kernel's own does.
  unsigned count = std::min<unsigned>(static_cast<unsigned>(n.data.args[2]), 1024);
  int flags = static_cast<int>(n.data.args[3]);
  long sent = 0;
  for (unsigned i = 0; i < count; i++) {
    uint64_t at = n.data.args[1] + i * sizeof(mmsghdr);
    message m;
    long r;
    if (int rc = readMessage(c, n, who, domain, type, at, m)) r = -rc;
    else r = sendMessage(sock.get(), m, flags);
    if (r < 0) {
      pipeSignal(who, flags, r);
      return sent > 0 ? sent : r;
    }
    unsigned done = static_cast<unsigned>(r);
    iovec local{&done, sizeof done}, remote{reinterpret_cast<void*>(at + offsetof(mmsghdr, msg_len)), sizeof done};
    if (::syscall(SYS_process_vm_writev, who.tid, &local, 1, &remote, 1, 0) != static_cast<long>(sizeof done))
      return sent > 0 ? sent : -EFAULT;
    sent++;
  }
  return sent;
}

// A bind or listen of a command that may listen only on loopback, done on its behalf like a
// connect: an inet socket bound (or, unbound, to be bound by listen) to another address is
// refused with the sentence the sandbox was given.
int bindFor(connectCheck& c, const seccomp_notif& n) {
  caller who;
  if (int rc = callerOf(c, n, who)) return rc;
  Fd sock;
  if (int rc = takeFd(who, n.data.args[0], sock)) return rc;
  int domain = domainOf(sock.get());
  if (domain < 0) return errno;
  const bool listening = n.data.nr == SYS_listen;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (listening) {
    len = sizeof addr;  // unbound, it reads as the any address, where listen would bind it
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errno;
  } else {
    const uint64_t asked = n.data.args[2] & 0xffffffffu;
    if (asked > sizeof addr) return EINVAL;
    len = static_cast<socklen_t>(asked);
    if (readMem(who.tid, n.data.args[1], &addr, len)) return EFAULT;
  }
  if (idValid(c.listener, n.id)) return ESRCH;
  std::string at;
  char text[INET6_ADDRSTRLEN] = {};
  if (domain == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) != 127)
      at =
          std::string(::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) + ":" + std::to_string(ntohs(a->sin_port));
  } else if (domain == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    const bool mapped127 = IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
    if (!IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) && !mapped127)
      at = "[" + std::string(::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) +
           "]:" + std::to_string(ntohs(a->sin6_port));
  } else if (auto* un = reinterpret_cast<sockaddr_un*>(&addr); domain == AF_UNIX && !listening &&
                                                               len > offsetof(sockaddr_un, sun_path) &&
                                                               un->sun_path[0] != '\0' && un->sun_path[0] != '/') {
    // A name in the command's own folder is placed there through that folder.
    const size_t pathAt = offsetof(sockaddr_un, sun_path);
    std::string path =
        "/proc/" + std::to_string(who.tid) + "/cwd/" + std::string(un->sun_path, ::strnlen(un->sun_path, len - pathAt));
    if (path.size() + 1 > sizeof un->sun_path) return ENAMETOOLONG;
    std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
    len = static_cast<socklen_t>(pathAt + path.size() + 1);
  }
  if (!at.empty()) {
    if (c.told.fetch_add(1) < 3) {
      std::string say = g_pending.bindRefusal;
      if (size_t p = say.find("%a"); p != std::string::npos) say.replace(p, 2, at);
      // Init's own standard handles are closed once the command runs: the sentence goes to the
      // caller's error stream, where the command's own complaint lands too.
      Fd err;
      if (takeFd(who, 2, err) == 0) (void)writeAll(err.get(), "vxm: " + say + "\n");
    }
    return EACCES;
  }
  if (listening) return ::listen(sock.get(), static_cast<int>(n.data.args[1])) == 0 ? 0 : errno;
  return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
}

void answer(connectCheck& c, const seccomp_notif& n) {
  seccomp_notif_resp r{};
  r.id = n.id;
  if (n.data.nr == SYS_connect) {
    int err = connectFor(c, n);
    r.error = err ? -err : 0;
  } else if (n.data.nr == SYS_bind || n.data.nr == SYS_listen) {
    int err = bindFor(c, n);
    r.error = err ? -err : 0;
  } else {
    long v = sendFor(c, n);
    if (v < 0) r.error = static_cast<int32_t>(v);
    else r.val = v;
  }
  (void)::ioctl(c.listener, SECCOMP_IOCTL_NOTIF_SEND, &r);
}

// The checking thread: each connect is done on a thread of its own (a TCP connect may take its
// time), a bounded number at once; beyond that they wait their turn here.
[[noreturn]] void checkConnects(connectCheck* c) {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) ::_exit(126);
  size_t size = std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  for (;;) {
    std::vector<char> buf(size, 0);
    auto* n = reinterpret_cast<seccomp_notif*>(buf.data());
    if (::ioctl(c->listener, SECCOMP_IOCTL_NOTIF_RECV, n) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      ::_exit(126);  // a command whose connects nobody answers would hang: the sandbox ends
    }
    seccomp_notif one = *n;
    if (c->busy.fetch_add(1) < 32) {
      std::thread([c, one] {
        answer(*c, one);
        c->busy.fetch_sub(1);
      }).detach();
    } else {
      answer(*c, one);
      c->busy.fetch_sub(1);
    }
  }
}

#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif

// Stops every connect(), sendmsg() and sendmmsg() of this thread and what it starts, and every
// sendto() that names an address, for `checkConnects`; the listener. With `binds`, every bind()
// and listen() too.
int watchConnects(bool binds) {
  const uint32_t bindNr = binds ? SYS_bind : SYS_connect, listenNr = binds ? SYS_listen : SYS_connect;
  const uint32_t addrLo = offsetof(seccomp_data, args[4]), addrHi = addrLo + 4;
  sock_filter prog[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, bindNr, 9, 0),
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, listenNr, 8, 0),
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, 7, 0),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmsg, 6, 0),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmmsg, 5, 0),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendto, 0, 5),
      // sendto without an address is a send on a connected socket, which connect checked.
      /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, addrLo),
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
      /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, addrHi),
      /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      /* 11 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fp{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
  // Once init has taken a call, only a fatal signal interrupts the caller's wait: a call that
  // a signal restarted would be done twice (a datagram sent again).
  long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                      SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &fp);
  if (fd < 0 && errno == EINVAL)
    fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fp);
  return static_cast<int>(fd);
}

// The steps init takes before the command starts: a /proc of the sandbox's own processes, the
// write rules, and the connect check. 0 or the errno of the step that failed.
int initSteps(connectCheck& check, std::string& why) {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return fail(why, "could not mount a /proc of the sandbox's own processes", errno);
  if (int rc = restrictWrites(g_pending.abi, g_pending.writable, g_pending.labelled, check.allowed, why)) return rc;
  if (!sandboxChecksConnect()) return 0;  // the run's note says sockets stayed in reach
  // The checking thread starts before the filter goes on, so its own connects are not stopped.
  std::promise<int> listener;
  std::future<int> ready = listener.get_future();
  std::thread([&check, f = std::move(ready)]() mutable {
    check.listener = f.get();
    if (check.listener >= 0) checkConnects(&check);
  }).detach();
  int fd = watchConnects(!g_pending.bindRefusal.empty());
  int err = errno;
  listener.set_value(fd);
  if (fd < 0) return fail(why, "could not watch the command's connections", err);
  return 0;
}

// Ends what the command left in the sandbox: SIGTERM, a short grace, then SIGKILL; returns
// once nothing is left to reap.
void endTheRest() {
  // Every process the command left has a line of living parents up to init, or was handed to
  // it: with no child, nothing is left, and the sweep (the kernel looks at every process of the
  // machine for it) is not needed.
  for (;;) {
    int status;
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r < 0 && errno == ECHILD) return;
    if (r == 0 || (r < 0 && errno != EINTR)) break;
  }
  ::kill(-1, SIGTERM);
  for (int i = 0; i < 50; i++) {
    int status;
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r < 0 && errno == ECHILD) return;
    if (r <= 0) ::usleep(20000);
  }
  ::kill(-1, SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

// The namespace's init: lays down the last rules, starts the command, passes the person's
// signals on to it, reaps every process orphaned inside, and reports the command's end; then
// it ends what the command left behind. The helper ending first is a stop: init's end ends
// every process of the namespace.
[[noreturn]] void initMain(const SpawnOptions& o, int report, int helper) {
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
  auto tell = [&](const initReport& r, const std::string& why = {}) {
    std::string bytes(reinterpret_cast<const char*>(&r), sizeof r);
    IoResult w = writeAll(report, bytes + why);
    ::close(report);
    if (w.err) ::_exit(137);
  };

  // Init never returns: the check lives as long as the checking thread that reads it.
  connectCheck check;
  std::string why;
  if (int rc = initSteps(check, why)) {
    tell(initReport{0, -1, 0, rc}, why);
    ::_exit(126);
  }
  // The command gets its standard handles and what it is given on purpose (`passFds`, copied
  // to their own numbers as it starts), nothing else this process or the helper was handed.
  closeInheritedOnExec();
  Process cmd;
  if (SysError e = startChild(o, cmd)) {
    tell(initReport{e.number(), -1, 0, 0});
    ::_exit(127);
  }
  // Init keeps none of the command's streams: a reader waiting for their end is not held up
  // by processes left running.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; fd++)
    if (null >= 0) ::dup2(null, fd);
  for (;;) {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (r == cmd.pid) {
        initReport rep;
        if (WIFEXITED(status)) rep.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) rep.signal = WTERMSIG(status);
        endTheRest();
        tell(rep);
        ::_exit(0);
      }
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {helper, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) ::_exit(126);
    if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ::_exit(137);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo si;
      if (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si) && si.ssi_signo != SIGCHLD)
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
static int runSteps(const SpawnOptions& o, ExitStatus& st, std::string& why) {
  Fd helper(pidfdOf(::getpid()));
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
    // Init ends the moment the helper does, however it ends; a helper gone before the signal
    // was armed is seen on its descriptor (inside the namespace the parent's pid reads as 0).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    pollfd gone{helper.get(), POLLIN, 0};
    if (::poll(&gone, 1, 0) == 1) ::_exit(137);
    initMain(o, wr.release(), helper.get());
  }
  g_init = pid;
  wr.reset();
  std::string got;
  for (;;) {
    char buf[512];
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  for (int i = 0; i < 4; i++) ::sigaction(sigs[i], &old[i], nullptr);
  g_init = 0;
  // Init has ended, or ends now: it is reaped here, so nothing of the run outlives us.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got.size() < sizeof(initReport)) {
    // Init ended without a word: it was killed, and the namespace with it.
    st = ExitStatus{};
    if (WIFSIGNALED(status)) {
      st.signal = WTERMSIG(status);
      st.code = 128 + st.signal;
    } else if (WIFEXITED(status)) {
      st.code = WEXITSTATUS(status);
    }
    return 0;
  }
  initReport rep;
  std::memcpy(&rep, got.data(), sizeof rep);
  if (rep.stepErr) {
    why = got.substr(sizeof rep);
    return rep.stepErr;
  }
  if (rep.startErr) return rep.startErr;
  st.signal = rep.signal;
  st.code = rep.signal ? 128 + rep.signal : rep.code;
  return 0;
}

SysError enterSandbox(const SandboxSpec& spec, std::string& why) { return SysError(enterSteps(spec, why)); }

SysError runContained(const SpawnOptions& o, ExitStatus& st, std::string& why) {
  return SysError(runSteps(o, st, why));
}

std::vector<std::string> accountHomes() {
  // The first ordinary user id, as the account tools read it; 1000 where nothing says.
  unsigned first = 1000;
  if (FILE* f = std::fopen("/etc/login.defs", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      // Read by hand: a scanf of every line of the file was a tenth of a contained start.
      const char* p = line;
      while (*p == ' ' || *p == '\t') p++;
      if (std::strncmp(p, "UID_MIN", 7) != 0 || (p[7] != ' ' && p[7] != '\t')) continue;
      char* end = nullptr;
      unsigned long v = std::strtoul(p + 7, &end, 10);
      if (end != p + 7) first = static_cast<unsigned>(v);
    }
    std::fclose(f);
  }
  std::vector<std::string> out;
  auto add = [&](unsigned long uid, const char* dir) {
    if (uid != 0 && uid < first) return;
    if (uid == 65534 || !dir || dir[0] != '/') return;
    std::string h = dir;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    bool system = h == "/";
    for (const char* s : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/proc", "/run", "/sbin", "/sys",
                          "/usr", "/var"})
      system = system || beneath(h, s);
    struct stat st;
    if (system || ::stat(h.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  };
  // Where the file holds every account, it is read as it is: walking the database loads its
  // modules and asks their services at every start.
  if (auto file = passwdFileAccounts(true)) {
    for (const auto& e : *file) add(e.uid, e.dir.c_str());
    return out;
  }
  ::setpwent();
  while (passwd* pw = ::getpwent()) add(pw->pw_uid, pw->pw_dir);
  ::endpwent();
  return out;
}

SysError ensurePrivateDir(const std::string& path) {
  if (SysError e = makeFolders(path, 0700)) return e;
  // Looked at and changed through one descriptor, opened without following a link: what is
  // checked is what was made private.
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return SysError(errno == ELOOP ? ENOTDIR : errno);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return SysError(errno);
  if (!S_ISDIR(st.st_mode)) return SysError(ENOTDIR);
  if (st.st_uid != ::geteuid()) return SysError(EPERM);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return SysError(errno);
  if (::fstat(dir.get(), &st) != 0) return SysError(errno);
  if ((st.st_mode & 07777) != 0700) return SysError(EPERM);
  return {};
}

}  // namespace plat
