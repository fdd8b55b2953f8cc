#include "plat/sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
  return r.err;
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

  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  Fd rs(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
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

volatile sig_atomic_t g_child = 0;

void forward(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

}  // namespace

int landlockAbi() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

int enterSandbox(const SandboxSpec& spec, std::string& why) {
  // Checked first, so a kernel without Landlock changes nothing before refusing.
  int abi = landlockAbi();
  if (abi < 1) return fail(why, "the kernel offers no Landlock", ENOSYS);

  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    if (int rc = mapIds(uid, gid)) return fail(why, "could not map our ids into the new user namespace", rc);
  } else {
    int err = errno;
    // Root may be kept from user namespaces (a container) yet still own its mounts.
    if (uid != 0 || ::unshare(CLONE_NEWNS) != 0) return fail(why, "the kernel refused a user and mount namespace", err);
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
  return restrictWrites(abi, spec.writable, why);
}

ExitStatus waitForwarding(Process& p) {
  g_child = p.pid;
  struct sigaction fw {
  }, ign{}, old[4];
  fw.sa_handler = forward;
  sigemptyset(&fw.sa_mask);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  const int sigs[4] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  for (int i = 0; i < 4; i++) ::sigaction(sigs[i], i < 2 ? &fw : &ign, &old[i]);
  ExitStatus st = waitProcess(p);
  for (int i = 0; i < 4; i++) ::sigaction(sigs[i], &old[i], nullptr);
  g_child = 0;
  return st;
}

int ensurePrivateDir(const std::string& path) {
  if (int rc = mkdirAll(path, 0700)) return rc;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != ::geteuid()) return EPERM;
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return errno;
  return 0;
}

}  // namespace plat
