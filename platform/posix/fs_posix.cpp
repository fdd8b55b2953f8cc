/*
 * Gives the platform layer its files, folders, environment and account lookups on Linux, with
 * errno turned into returned values. Account questions are answered from /etc/passwd when
 * nsswitch.conf shows that the file can be relied on, and by the C library otherwise. The folder
 * lookups build on each other: the XDG folders fall back to the home folder, and the terminal's
 * socket folder starts from the runtime folder or, without one, from the data folder. Descriptors
 * opened here are closed on exec.
 */
#include "plat/fs.h"

#include <algorithm>
#include <dirent.h>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "passwd_internal.h"

extern char** environ;

namespace plat {

namespace oflags {
const int read = O_RDONLY, write = O_WRONLY, readWrite = O_RDWR, create = O_CREAT, exclusive = O_EXCL,
          truncate = O_TRUNC, append = O_APPEND, noFollow = O_NOFOLLOW, directory = O_DIRECTORY;
}

std::string getEnv(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(v) : std::string();
}

// Tells a variable that is set but empty from one that is not set; getEnv gives an empty string
// for both.
bool hasEnv(const char* name) { return ::getenv(name) != nullptr; }

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unsetEnv(const char* name) { ::unsetenv(name); }

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

// HOME wins over the account's record, and an empty HOME counts as unset. accountHome is the one
// that leaves HOME out.
std::string homeDir() {
  std::string h = getEnv("HOME");
  if (!h.empty()) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

namespace {

// The words of the passwd line of nsswitch.conf; nothing when there is none or it holds an
// action, which could stop a lookup where the file alone would not.
std::optional<std::vector<std::string>> passwdSources() {
  FILE* f = std::fopen("/etc/nsswitch.conf", "re");
  if (!f) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    std::string l = line;
    if (size_t hash = l.find('#'); hash != std::string::npos) l.resize(hash);
    size_t at = l.find_first_not_of(" \t");
    if (at == std::string::npos || l.compare(at, 7, "passwd:") != 0) continue;
    std::vector<std::string> words;
    for (size_t i = at + 7; i < l.size();) {
      size_t b = l.find_first_not_of(" \t\r\n", i);
      if (b == std::string::npos) break;
      size_t e = l.find_first_of(" \t\r\n", b);
      words.push_back(l.substr(b, e == std::string::npos ? std::string::npos : e - b));
      i = e == std::string::npos ? l.size() : e;
    }
    // The line "passwd: files systemd # local" gives the words files and systemd. A later passwd
    // line replaces an earlier one.
    out = std::move(words);
  }
  std::fclose(f);
  if (out &&
      std::any_of(out->begin(), out->end(), [](const std::string& w) { return w.find('[') != std::string::npos; }))
    return std::nullopt;
  return out;
}

// Whether a folder holds an entry other than the ones named.
bool holdsOther(const char* dir, std::initializer_list<std::string_view> known) {
  DIR* d = ::opendir(dir);
  // A missing folder holds nothing. One that cannot be opened for another reason counts as holding
  // something, which sends the caller to the library instead of the file.
  if (!d) return errno != ENOENT;
  bool other = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    other = other || std::find(known.begin(), known.end(), n) == known.end();
  }
  ::closedir(d);
  return other;
}

// Whether systemd's source adds an account with a home beyond root's and nobody's (the dynamic
// users it makes have "/" for theirs): records of its own, or a service such as the homes' one.
bool systemdAddsHomes() {
  for (const char* dir : {"/etc/userdb", "/run/userdb", "/run/host/userdb", "/usr/local/lib/userdb", "/usr/lib/userdb"})
    if (holdsOther(dir, {})) return true;
  return holdsOther("/run/systemd/userdb",
                    {"io.systemd.DynamicUser", "io.systemd.Multiplexer", "io.systemd.NameServiceSwitch"});
}

}  // namespace

// Nothing returned means the file cannot answer and the library has to. With `whole` false the
// file need only be the first source: an account found in it is good, but a missing one proves
// nothing. With `whole` true the list must be complete, so sources other than files and systemd
// rule it out. For "files sss" the first form gives entries and the second gives nothing.
std::optional<std::vector<PasswdEntry>> passwdFileAccounts(bool whole) {
  auto sources = passwdSources();
  if (!sources || sources->empty() || sources->front() != "files") return std::nullopt;
  if (whole) {
    for (const auto& s : *sources)
      if (s != "files" && s != "systemd") return std::nullopt;
    if (std::find(sources->begin(), sources->end(), "systemd") != sources->end() && systemdAddsHomes())
      return std::nullopt;
  }
  FILE* f = std::fopen("/etc/passwd", "re");
  if (!f) return std::nullopt;
  std::vector<PasswdEntry> out;
  bool root = false, plain = true;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string l = buf;
    if (l.empty() || l.back() != '\n') {
      plain = plain && std::feof(f);  // a line longer than the buffer: let the library read it
      if (!plain) break;
    } else {
      l.pop_back();
    }
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '+' || l[0] == '-') {  // the compat source's marks: not the file's to answer
      plain = false;
      break;
    }
    // Seven fields; only the id and the home are kept (every start of a contained command
    // reads the whole file, so no field is copied for nothing).
    std::string_view fields[7];
    size_t n = 0;
    std::string_view rest = l;
    for (;;) {
      size_t c = rest.find(':');
      if (n < 7) fields[n] = rest.substr(0, c);
      // The count runs on past seven so that a line with too many fields is dropped below. In
      // "web:x:1000:1000::/srv/web:/bin/sh" there are exactly seven, with the id "1000" in
      // fields[2] and the home "/srv/web" in fields[5].
      n++;
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    // Checking for digits first keeps strtoul from accepting a sign or leading blanks, or reading
    // a bad id as 0, which would pass for root.
    if (n != 7 || fields[2].empty() || fields[2].find_first_not_of("0123456789") != std::string_view::npos) continue;
    PasswdEntry e;
    e.uid = std::strtoul(std::string(fields[2]).c_str(), nullptr, 10);
    e.dir = std::string(fields[5]);
    root = root || e.uid == 0;
    out.push_back(std::move(e));
  }
  std::fclose(f);
  // systemd's source makes up root where the file lacks it.
  if (!plain || (whole && !root)) return std::nullopt;
  return out;
}

std::string accountHome() {
  // The file is asked first: an account it lists is the one the library would find.
  const unsigned long uid = ::getuid();
  if (auto file = passwdFileAccounts(false))
    for (const auto& e : *file)
      if (e.uid == uid) return e.dir;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string currentDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The account's shell comes first, then SHELL, then /bin/sh; a value that is not an absolute path
// is passed over.
std::string loginShell() {
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/') return pw->pw_shell;
  std::string sh = getEnv("SHELL");
  return !sh.empty() && sh[0] == '/' ? sh : "/bin/sh";
}

// A relative value is treated as unset. With HOME=/srv/web and no XDG_CACHE_HOME, cacheHome gives
// /srv/web/.cache; with no home known either the result is empty, which callers must expect.
static std::string xdg(const char* var, const char* fallback) {
  std::string v = getEnv(var);
  if (!v.empty() && v[0] == '/') return v;
  std::string h = homeDir();
  return h.empty() ? std::string() : h + "/" + fallback;
}

std::string dataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::string cacheHome() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::string configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::string runtimeDir() {
  std::string v = getEnv("XDG_RUNTIME_DIR");
  if (v.empty() || v[0] != '/') return {};
  struct stat st;
  // lstat does not follow links, so a symbolic link is refused even when it leads to a folder of
  // this user. An empty result means there is no usable runtime folder.
  if (::lstat(v.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
  return v;
}

std::string termSocketFolder() {
  const bool test = hasEnv("VEXMOOR_TERM_TEST_CONFIG");
  const std::string testDir = test ? getEnv("VEXMOOR_TERM_TEST_CONFIG") : std::string();
  std::string base = runtimeDir();
  if (base.empty()) {
    std::string d = dataHome();
    base = test ? testDir : (d.empty() ? std::string(".") : d) + "/vexmoor";
  }
  // For user 1000 with /run/user/1000 as runtime folder this gives
  // /run/user/1000/vexmoor-term-1000. A test run adds a suffix made from its configuration folder,
  // so tests with different folders do not share sockets even under the same base.
  std::string dir = base + "/vexmoor-term-" + std::to_string(::geteuid());
  if (test) {
    // FNV-1a of the folder with its ASCII letters lowered.
    uint32_t h = 0x811C9DC5u;
    for (char ch : testDir) {
      unsigned char c = static_cast<unsigned char>(ch);
      // Lowering only A to Z gives spellings that differ in ASCII case the same suffix, whatever
      // the locale. The hash is meant to wrap at 32 bits.
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      h = (h ^ c) * 16777619u;
    }
    char suffix[16];
    snprintf(suffix, sizeof suffix, "-t%08x", h);
    dir += suffix;
  }
  return dir;
}

std::string tempDir() {
  std::string t = getEnv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

SysResult<std::string> makeTempDir(const std::string& prefix) {
  std::string tmpl = prefix + "XXXXXX";
  // mkdtemp writes the chosen letters over the X's in place, so `tmpl` then holds the real name.
  // The folder gets mode 0700, and its parent must exist already.
  if (!::mkdtemp(tmpl.data())) return std::unexpected(SysError(errno));
  return tmpl;
}

// Goes up until it meets a folder that exists, then makes the missing ones on the way back. For
// /a/b/c with only /a there, it makes /a/b and then /a/b/c. Folders that exist keep their mode,
// and a file in the way gives ENOTDIR.
static int mkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return ENOENT;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int rc = mkdirAll(path.substr(0, slash), mode); rc != 0) return rc;
  }
  // EEXIST is no failure here: another process may have made the folder since the stat, and for a
  // path ending in a slash the inner call has just made it.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

// The error of a call that returned `rc` (0 or -1 with errno set).
static SysError callError(int rc) { return rc == 0 ? SysError() : SysError(errno); }

SysError chmodPath(const std::string& path, unsigned mode) { return callError(::chmod(path.c_str(), mode)); }

SysError syncFd(int fd) { return callError(::fsync(fd)); }

// A rename or a new name survives a power loss only once its folder is synced too. This is a best
// effort: errors are not reported. An empty name stands for the current folder.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

SysError renamePath(const std::string& from, const std::string& to) {
  return callError(::rename(from.c_str(), to.c_str()));
}

SysError renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return SysError();
  if (errno != EINVAL && errno != ENOSYS) return SysError(errno);
  // A file system without the flag: the name is checked first, which only a racing writer of
  // the same folder could defeat.
  struct stat st;
  // lstat also finds a symbolic link that leads nowhere, so such a name counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return SysError(EEXIST);
  return callError(::rename(from.c_str(), to.c_str()));
}

SysError linkPath(const std::string& from, const std::string& to) {
  return callError(::link(from.c_str(), to.c_str()));
}

static int ofdLock(int fd, short type, bool wait) {
  // These locks belong to the open file description, not the process: two separate opens in one
  // process exclude each other, and closing an unrelated descriptor of the same file does not drop
  // the lock. The zeroed struct matters, as the kernel requires l_pid to be 0. One byte can be
  // locked even in an empty file.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    // Either error can mean that someone else holds the lock; both become the one value callers
    // test for.
    if (errno == EAGAIN || errno == EACCES) return EWOULDBLOCK;
    return errno;
  }
}

SysError lockFirstByte(int fd, bool wait) { return SysError(ofdLock(fd, F_WRLCK, wait)); }
SysError unlockFirstByte(int fd) { return SysError(ofdLock(fd, F_UNLCK, false)); }

// Shows whether the name still leads to the opened file, for instance after someone has put a new
// file in its place. A name that is gone gives false.
bool fdIsPath(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) < 0 || ::stat(path.c_str(), &b) < 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

SysResult<Fd> openFd(const std::string& path, int flags, unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(SysError(errno));
  return Fd(fd);
}

SysError makeFolders(const std::string& path, unsigned mode) { return SysError(mkdirAll(path, mode)); }

SysError makeFolder(const std::string& path, unsigned mode) { return callError(::mkdir(path.c_str(), mode)); }

SysResult<Fd> openScratchFile() {
  std::string dir = tempDir();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return Fd(fd);
  // A file system without unnamed files: a named one, unlinked at once.
  std::string tmpl = dir + "/vxm-scratch-XXXXXX";
  // mkostemp opens for reading and writing with mode 0600, as the unnamed file above has, so
  // callers see no difference.
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError(errno));
  ::unlink(tmpl.c_str());
  return Fd(fd);
}

SysError rewindFd(int fd) { return callError(::lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0); }

IoResult sendFileTo(int to, int from) {
  long done = 0;
  for (;;) {
    // The null offset makes the call read from and move the position of `from`, so sending starts
    // where that descriptor stands. Each call moves at most 1 GiB, so 2.5 GiB takes at least three
    // rounds, and a result of 0 is the end of the input.
    ssize_t n = ::sendfile(to, from, nullptr, 1 << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{to, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return {done, SysError(errno)};
    }
    if (n == 0) return {done, SysError()};
    done += n;
  }
}

SysResult<uint64_t> freeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(SysError(errno));
  // f_bavail counts what an ordinary user may fill, without the blocks reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace plat
