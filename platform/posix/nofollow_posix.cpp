/*
 * Opens, inspects and changes files while controlling where symbolic links may lead. Opening
 * without links asks openat2 first and walks the path by hand where the kernel lacks it. The
 * ConfinedDir methods work relative to one folder opened at the start: they first turn a name into
 * an opened parent folder and a last element, then make a single system call on that pair. Helpers
 * return a descriptor or a negative errno, which is turned into the typed result at the end.
 */
#include "plat/nofollow.h"

#include "nofollow_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace plat {

namespace nfflags {
const int nonBlock = O_NONBLOCK;
const int noTerminal = O_NOCTTY;
}  // namespace nfflags

static void fill(const struct stat& st, FileInfo& out) {
  if (S_ISREG(st.st_mode)) out.type = FileType::regular;
  else if (S_ISDIR(st.st_mode)) out.type = FileType::directory;
  else if (S_ISLNK(st.st_mode)) out.type = FileType::symlink;
  else out.type = FileType::other;
  out.size = static_cast<uint64_t>(st.st_size);
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.nlink = static_cast<uint64_t>(st.st_nlink);
  // Keeps the permission, set-id and sticky bits and drops the file type, which `type` already
  // holds.
  out.mode = st.st_mode & 07777;
  out.uid = static_cast<uint32_t>(st.st_uid);
  // 1 s and 500000000 ns become 1500000000.
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// With `follow` false a link is described itself, not what it points to.
SysError statPath(const std::string& path, bool follow, FileInfo& out) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return SysError(errno);
  fill(st, out);
  return {};
}

SysError statFd(int fd, FileInfo& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError(errno);
  fill(st, out);
  return {};
}

// /proc/self/exe is a link to the program's file, so it has to be followed.
SysError statRunningProgram(FileInfo& out) { return statPath("/proc/self/exe", true, out); }

// A descriptor or -errno as the typed result.
static SysResult<Fd> opened(int fd) {
  if (fd < 0) return std::unexpected(SysError(-fd));
  return Fd(fd);
}

// openat2 with the given resolve flags; -ENOSYS on kernels without it.
static int openat2With(int dirFd, const std::string& path, int flags, unsigned mode, uint64_t resolve) {
  // Zeroed because openat2 refuses a call with unknown bits set, where plain open would ignore
  // them.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  // (O_TMPFILE shares its bit with O_DIRECTORY, so it is tested whole.)
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = resolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // The kernel gives EAGAIN when a rename or mount elsewhere disturbed a confined lookup; trying
    // again is the expected answer.
    if (errno == EINTR || errno == EAGAIN) continue;
    return -errno;
  }
}

// Without openat2: one element at a time, each opened with O_NOFOLLOW from the one before.
static int walkNoFollow(int dirFd, const std::string& path, int flags, unsigned mode) {
  Fd cur;
  // `at` is the folder in which the next element is looked up: first dirFd, or "/" for an absolute
  // path, then the folder just opened.
  int at = dirFd;
  size_t pos = 0;
  if (!path.empty() && path[0] == '/') {
    cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) return -errno;
    at = cur.get();
  }
  for (;;) {
    while (pos < path.size() && path[pos] == '/') pos++;
    size_t end = path.find('/', pos);
    std::string name = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Skipping the slashes here tells whether anything follows. "a//b/" gives "a" with `rest` at
    // 3, then "b" with `rest` at the end, so "b" is the last element despite its slash.
    size_t rest = end == std::string::npos ? path.size() : end;
    while (rest < path.size() && path[rest] == '/') rest++;
    bool last = rest >= path.size();
    // An empty path, or one of slashes alone, has no element and opens the starting folder itself.
    const char* nm = name.empty() ? "." : name.c_str();
    if (last) {
      // The caller's flags and mode apply to the last element alone; those before it are opened
      // just as folders to pass through.
      int fd = ::openat(at, nm, flags | O_NOFOLLOW | O_CLOEXEC, mode);
      return fd >= 0 ? fd : -errno;
    }
    int next = ::openat(at, nm, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // O_DIRECTORY refuses a link and a plain file alike; only the link is ELOOP.
      int err = errno;
      struct stat st;
      // Gives a link the same ELOOP that openat2 reports, so callers need not know which way was
      // taken.
      if (err == ENOTDIR && ::fstatat(at, nm, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
      return -err;
    }
    cur.reset(next);
    at = next;
    pos = rest;
  }
}

SysResult<Fd> openNoLinksByWalk(const std::string& path, int flags, unsigned mode) {
  return opened(walkNoFollow(AT_FDCWD, path, flags, mode));
}

// Just ENOSYS leads to the walk. Other errors, such as ELOOP for a link, are the answer and must
// not be tried again by other means.
SysResult<Fd> openNoLinks(const std::string& path, int flags, unsigned mode) {
  int fd = openat2With(AT_FDCWD, path, flags, mode, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd == -ENOSYS) fd = walkNoFollow(AT_FDCWD, path, flags, mode);
  return opened(fd);
}

// O_NOFOLLOW covers the last element only, so `name` should be a single one, without slashes.
SysResult<Fd> openAt(int dirFd, const std::string& name, int flags, unsigned mode) {
  int fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  return opened(fd >= 0 ? fd : -errno);
}

// The error of a call that returned `rc` (0 or -1 with errno set).
static SysError callError(int rc) { return rc == 0 ? SysError() : SysError(errno); }

// Both names are in the same folder, and an existing `to` is replaced.
SysError renameAt(int dirFd, const std::string& from, const std::string& to) {
  return callError(::renameat(dirFd, from.c_str(), dirFd, to.c_str()));
}

// The flag 0 means that folders are refused.
SysError unlinkAt(int dirFd, const std::string& name) { return callError(::unlinkat(dirFd, name.c_str(), 0)); }

// Entries are added to `out` in the order the kernel gives them, and what it held before stays.
// After a read error the entries found so far remain in it.
SysError listDir(const std::string& path, std::vector<DirEntry>& out) {
  // Read straight into a buffer of ours: opendir would look the folder up again for its
  // block size and take a 32 KB buffer from the heap, and a contained command's start lists
  // dozens of folders.
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (dfd < 0) return SysError(errno);
  // The records are read in place and begin with 64-bit fields, hence the alignment.
  alignas(8) char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = ::getdents64(dfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      // Moved on before the checks below, so that a `continue` reaches the next record and not the
      // same one again.
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry de;
      de.name = std::string(name);
      switch (e->d_type) {
        case DT_REG: de.type = FileType::regular; break;
        case DT_DIR: de.type = FileType::directory; break;
        case DT_LNK: de.type = FileType::symlink; break;
        // Some file systems don't store the type with the name, so it is looked up. An entry that
        // can't be examined, perhaps deleted meanwhile, is left out.
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          FileInfo fi;
          fill(st, fi);
          de.type = fi.type;
          break;
        }
        default: de.type = FileType::other; break;
      }
      out.push_back(std::move(de));
    }
  }
  ::close(dfd);
  return SysError(err);
}

// A size beyond the present end makes the file longer, and the new part reads as zeros.
SysError truncateFd(int fd, uint64_t size) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return SysError(errno);
  }
}

SysError chmodFd(int fd, unsigned mode) { return callError(::fchmod(fd, mode)); }

// pread leaves the descriptor's file position alone. A count of 0 for a non-empty buffer is the
// end of the file.
IoResult readAt(int fd, std::span<char> buf, uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return {static_cast<long>(n), {}};
    if (errno == EINTR) continue;
    return {0, SysError(errno)};
  }
}

SysResult<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(SysError(errno));
  // readlink cuts a long target without saying so. A full buffer may be such a cut, so 4095 bytes
  // is the longest target accepted.
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(SysError(ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Fails unless the whole path exists. realpath allocates its result, which is copied and then
// freed.
SysResult<std::string> resolvePath(const std::string& path) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) return std::unexpected(SysError(errno));
  std::string out(p);
  ::free(p);
  return out;
}

SysResult<ConfinedDir> ConfinedDir::open(const std::string& path) {
  // O_PATH gives a descriptor that serves as a base for the *at calls but can't be read. Links in
  // `path` itself are followed.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError(errno));
  ConfinedDir d;
  d.dir_.reset(fd);
  return d;
}

// Splits "a/b/c/" into an open descriptor of "a/b" and the string "c". An empty or absolute name,
// or one that ends in "." or "..", gives EPERM.
SysResult<std::pair<Fd, std::string>> ConfinedDir::parentOf(const std::string& name) {
  if (name.empty() || name[0] == '/') return std::unexpected(SysError(EPERM));
  std::string clean = name;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  size_t cut = clean.rfind('/');
  std::string last = cut == std::string::npos ? clean : clean.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::unexpected(SysError(EPERM));
  Fd parent;
  if (cut == std::string::npos) {
    // The folder is opened anew so that the pair has a descriptor of its own and dir_ stays with
    // this object.
    int fd = ::openat(dir_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SysError(errno));
    parent.reset(fd);
  } else {
    std::string up = clean.substr(0, cut);
    // Beneath the folder, links that stay inside it are followed; every other way out is
    // refused by the kernel. Without openat2, no link is followed at all.
    int fd = openat2With(dir_.get(), up, O_PATH | O_DIRECTORY, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd == -ENOSYS) fd = walkNoFollow(dir_.get(), up, O_PATH | O_DIRECTORY, 0);
    // RESOLVE_BENEATH reports a way out of the folder as EXDEV; callers get EPERM, as for the
    // names refused above.
    if (fd == -EXDEV) fd = -EPERM;
    if (fd < 0) return std::unexpected(SysError(-fd));
    parent.reset(fd);
  }
  return std::pair<Fd, std::string>(std::move(parent), std::move(last));
}

// "a/b/c" makes "a", then "a/b", then "a/b/c", and looks up the parent afresh for each. Doubled
// slashes are skipped, and an empty name succeeds without doing anything. Folders made before a
// failure stay.
SysError ConfinedDir::makeDirs(const std::string& name, unsigned mode) {
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    if (end > pos) {
      auto p = parentOf(name.substr(0, end));
      if (!p) return p.error();
      // EEXIST is passed over, so that a tree already there in part can be completed.
      if (::mkdirat(p->first.get(), p->second.c_str(), mode) != 0 && errno != EEXIST) return SysError(errno);
    }
    pos = end + 1;
  }
  return {};
}

SysResult<Fd> ConfinedDir::createFile(const std::string& name, unsigned mode) {
  auto p = parentOf(name);
  if (!p) return std::unexpected(p.error());
  // O_EXCL makes an existing name fail with EEXIST, even a dangling link, so nothing is
  // overwritten.
  int fd = ::openat(p->first.get(), p->second.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  return opened(fd >= 0 ? fd : -errno);
}

// `target` is stored as given and need not exist; just `name` goes through parentOf.
SysError ConfinedDir::makeLink(const std::string& target, const std::string& name) {
  auto p = parentOf(name);
  if (!p) return p.error();
  return callError(::symlinkat(target.c_str(), p->first.get(), p->second.c_str()));
}

SysResult<Fd> ConfinedDir::openRead(const std::string& name) {
  auto p = parentOf(name);
  if (!p) return std::unexpected(p.error());
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  int fd = ::openat(p->first.get(), p->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(SysError(errno));
  Fd out(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError(errno));
  // Checked on the open descriptor, so the file tested is the one returned. Whatever isn't a
  // regular file, a FIFO or device too, gives EISDIR.
  if (!S_ISREG(st.st_mode)) return std::unexpected(SysError(EISDIR));
  return out;
}

SysError ConfinedDir::stat(const std::string& name, FileInfo& out) {
  auto p = parentOf(name);
  if (!p) return p.error();
  // O_PATH needs no read permission on the file, and together with openAt's O_NOFOLLOW it opens a
  // link itself, so the link is what gets described.
  auto fd = openAt(p->first.get(), p->second, O_PATH);
  if (!fd) return fd.error();
  return statFd(fd->get(), out);
}

// Both parents are open before anything moves, so a bad `to` leaves `from` untouched. An existing
// file at `to` is replaced.
SysError ConfinedDir::rename(const std::string& from, const std::string& to) {
  auto a = parentOf(from);
  if (!a) return a.error();
  auto b = parentOf(to);
  if (!b) return b.error();
  return callError(::renameat(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str()));
}

// Removes a link itself and not its target; folders are refused.
SysError ConfinedDir::remove(const std::string& name) {
  auto p = parentOf(name);
  if (!p) return p.error();
  return callError(::unlinkat(p->first.get(), p->second.c_str(), 0));
}

SysError ConfinedDir::setTime(const std::string& name, int64_t unixSeconds) {
  auto p = parentOf(name);
  if (!p) return p.error();
  struct timespec ts[2];
  // Access and modification time get the same whole second. On a link, the link's own times are
  // set.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(unixSeconds);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  return callError(::utimensat(p->first.get(), p->second.c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

}  // namespace plat
