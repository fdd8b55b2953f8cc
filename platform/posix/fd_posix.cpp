/*
 * Wraps descriptor calls so that failures come back as values with the count of bytes moved so
 * far, and interrupted reads, writes and waits are taken up again. The system's error numbers get
 * names here that callers can compare without errno headers. The last part keeps descriptors from
 * reaching places they should not: one function sets the original stdout aside, and two deal with
 * whatever was inherited above 2.
 */
#include "plat/fd.h"
#include "plat/fserror.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iterator>
#include <vector>

namespace plat {

// The old descriptor is closed before the new one is taken over, so `fd` must differ from the one
// held. A negative number means none.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult readSome(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return {static_cast<long>(n), {}};
    if (errno == EINTR) continue;
    return {0, SysError(errno)};
  }
}

IoResult writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full non-blocking descriptor is waited for without a limit, so the caller gets either
      // the whole text written or an error with the count that went before it.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return {static_cast<long>(done), SysError(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {static_cast<long>(done), {}};
}

const short pollInBit = POLLIN;

// Gives the index of the first descriptor with an event, -1 when the time is up and -2 when poll
// fails. Hang-ups and errors count as events as well, so an ended peer wakes the caller; with
// events on 1 and 2 the answer is 1.
int pollReadable(std::span<const int> fds, int timeoutMs) {
  // The usual few descriptors sit on the stack: a wait allocates nothing.
  pollfd small[8];
  std::vector<pollfd> big;
  pollfd* p = small;
  if (fds.size() > std::size(small)) {
    big.resize(fds.size());
    p = big.data();
  }
  for (size_t i = 0; i < fds.size(); i++) p[i] = pollfd{fds[i], POLLIN, 0};
  for (;;) {
    int r = ::poll(p, fds.size(), timeoutMs);
    if (r < 0) {
      // The wait starts over with the full timeout after a signal.
      if (errno == EINTR) continue;
      return -2;
    }
    if (r == 0) return -1;
    for (size_t i = 0; i < fds.size(); i++)
      if (p[i].revents) return static_cast<int>(i);
    return -1;
  }
}

const int errNotFound = ENOENT;
const int errExists = EEXIST;
const int errWouldBlock = EWOULDBLOCK;
const int errNotDir = ENOTDIR;
const int errIsDir = EISDIR;
const int errAccess = EACCES;
const int errPerm = EPERM;
const int errReadOnly = EROFS;
const int errLoop = ELOOP;
const int errCanceled = ECANCELED;
const int errTimedOut = ETIMEDOUT;
const int errNoProcess = ESRCH;
const int errIO = EIO;
const int errRefused = ECONNREFUSED;

std::string errnoText(int err) {
  char buf[256];
  // This strerror_r may return a fixed text and leave `buf` untouched, so only the returned
  // pointer is used.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  std::string t(s);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

Event::Event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Event::signal() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

// One read takes the whole count: three signals are cleared by a single drain. With nothing
// signalled it returns at once, as the descriptor does not block.
void Event::drain() {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &v, sizeof v);
}

SysError makePipe(Pipe& out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return SysError(errno);
  out.read.reset(p[0]);
  out.write.reset(p[1]);
  return {};
}

void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

SysResult<Fd> keepStdoutAside() {
  // The copy gets number 3 or higher; from then on whatever prints to descriptor 1 lands on
  // stderr.
  int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(SysError(errno));
  Fd kept(fd);
  while (::dup2(2, 1) < 0)
    if (errno != EINTR) return std::unexpected(SysError(errno));
  return kept;
}

namespace {

// The descriptors above 2 as /proc lists them, for kernels before Linux 5.11's close_range.
std::vector<int> fdsAboveTwo() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long fd = std::strtol(e->d_name, &end, 10);
    // The listing's own descriptor is left out, since closedir ends it.
    if (*end == 0 && fd > 2 && fd != ::dirfd(d)) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(d);
  return fds;
}

}  // namespace

void closeInherited() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  for (int fd : fdsAboveTwo()) ::close(fd);
}

void closeInheritedOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd : fdsAboveTwo())
    if (int fl = ::fcntl(fd, F_GETFD); fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

}  // namespace plat
