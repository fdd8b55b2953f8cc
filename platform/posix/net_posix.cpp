/*
 * Opens, accepts and uses stream sockets over TCP and Unix-domain paths, and checks whether a host
 * name resolves. Waiting for a descriptor goes through one poll loop that also watches for cancel
 * and stop, and the TCP connect builds on it. The Unix side turns a path into a socket address, by
 * way of its folder if it is too long, and a client then compares the server's user with its own
 * before it hands the socket out. Failures travel as errno values. The state shared between calls
 * is a counter for temporary socket names and a locked list of lookups that outlived their caller.
 */
#include "plat/net.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

// The present flags are read first, so the others set on the descriptor survive the change.
SysError setNonBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return SysError(errno);
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, fl) < 0 ? SysError(errno) : SysError();
}

// When several descriptors are ready at once, stop wins over cancel and cancel over ready. A
// negative timeoutMs waits without limit, and zero only looks.
SysResult<Wake> waitIO(int fd, bool write, int cancelFd, int timeoutMs, int stopFd) {
  pollfd p[3] = {{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {cancelFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  // poll skips negative descriptors, so an absent one costs nothing.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Worked out anew for each poll, so signals can't stretch the wait: with 1000 ms given and an
    // interruption after 300, the next poll gets about 700.
    int left = timeoutMs;
    if (timeoutMs >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      left = ms < 0 ? 0 : static_cast<int>(ms);
    }
    int r = ::poll(p, 3, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError(errno));
    }
    if (r == 0) return Wake::timeout;
    // Any event counts, a hang-up included, so closing the far end of a stop pipe ends the wait as
    // a written byte does.
    if (stopFd >= 0 && p[2].revents) return Wake::stopped;
    if (cancelFd >= 0 && p[1].revents) return Wake::cancelled;
    // Errors and hang-ups count as ready: the next call reports them.
    return Wake::ready;
  }
}

bool tcpNoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

namespace {

// A count of 0 with no error is the peer's end of stream (for n above 0). A failure carries the
// count 0 too, so the error has to be looked at first.
IoResult recvWith(int fd, char* buf, size_t n, int flags) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, flags);
    if (r >= 0) return {static_cast<long>(r), {}};
    if (errno == EINTR) continue;
    return {0, SysError(errno)};
  }
}

IoResult sendWith(int fd, const char* buf, size_t n, int flags) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process. The count may be less than n, and sending the remainder is left to
    // the caller.
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL | flags);
    if (r >= 0) return {static_cast<long>(r), {}};
    if (errno == EINTR) continue;
    return {0, SysError(errno)};
  }
}

}  // namespace

IoResult recvSome(int fd, char* buf, size_t n) { return recvWith(fd, buf, n, 0); }
IoResult sendSome(int fd, const char* buf, size_t n) { return sendWith(fd, buf, n, 0); }
// MSG_DONTWAIT holds for this one call and leaves the descriptor's own mode alone. With nothing to
// read, the result is the error EAGAIN.
IoResult recvNow(int fd, char* buf, size_t n) { return recvWith(fd, buf, n, MSG_DONTWAIT); }
IoResult sendNow(int fd, const char* buf, size_t n) { return sendWith(fd, buf, n, MSG_DONTWAIT); }

SysError setRecvWait(int fd, int ms) {
  // 1500 ms become 1 s and 500000 µs. Zero switches the time limit off.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0 ? SysError(errno) : SysError();
}

// Tries the addresses in the resolver's order and keeps the first that connects. All of them share
// one deadline, which starts after the lookup. A cancel or a timeout ends the search, while
// another failure moves on to the next address, and the last one is reported. The socket returned
// is still non-blocking.
SysResult<Fd> tcpConnect(const std::string& host, const std::string& port, int cancelFd, int timeoutMs, int keepAliveS,
                         std::string& errText) {
  int err = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    // errno holds the reason only for EAI_SYSTEM; other lookup failures have codes of their own,
    // which are no errno values, and so become EHOSTUNREACH.
    err = gai == EAI_SYSTEM ? errno : EHOSTUNREACH;
    errText = "lookup " + host + ": " + ::gai_strerror(gai);
    return std::unexpected(SysError(err));
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Fd out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!s.valid()) {
      err = errno;
      continue;
    }
    int r = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
    if (r < 0 && errno != EINPROGRESS) {
      err = errno;
      continue;
    }
    if (r < 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      auto w = waitIO(s.get(), true, cancelFd, ms < 0 ? 0 : static_cast<int>(ms));
      if (w && *w == Wake::cancelled) {
        err = ECANCELED;
        break;
      }
      if (w && *w == Wake::timeout) {
        err = ETIMEDOUT;
        break;
      }
      // A writable socket says that the connect has ended, not how. SO_ERROR holds the outcome,
      // with 0 for success.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        err = soerr;
        continue;
      }
    }
    // Without this, small writes could be held back until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The one value serves as the idle time and as the interval: 30 sends the first probe after 30
    // silent seconds and further ones 30 s apart. Zero or less leaves keep-alive off.
    if (keepAliveS > 0) {
      ::setsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveS, sizeof keepAliveS);
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveS, sizeof keepAliveS);
    }
    out = std::move(s);
    err = 0;
    break;
  }
  ::freeaddrinfo(res);
  if (!out.valid()) {
    if (err == 0) err = EHOSTUNREACH;
    errText = err == ECANCELED ? "operation was canceled" : err == ETIMEDOUT ? "i/o timeout" : ::strerror(err);
    return std::unexpected(SysError(err));
  }
  return out;
}

// `host` must be a dotted IPv4 address; a name such as localhost gives EINVAL. With port 0 the
// kernel picks a free one, which localPort then tells.
SysResult<Fd> tcpListen(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::unexpected(SysError(EINVAL));
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  if (s.valid()) ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The chain stops at the first failing call, so errno is still that call's.
  if (!s.valid() || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s.get(), 128) < 0)
    return std::unexpected(SysError(errno));
  return s;
}

SysResult<Fd> tcpAccept(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Fd(fd);
    }
    // ECONNABORTED means that a client left before it was accepted. The listener is still good, so
    // the next one is taken.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(SysError(errno));
  }
}

// The port in host byte order, or -1 if the call fails or the socket is neither IPv4 nor IPv6.
int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

namespace {

bool fillAddr(const std::string& path, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  // The array has 108 bytes on Linux: a path of 107 fits and keeps a closing zero from the cleared
  // struct, one of 108 is refused.
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

// A path longer than a socket address holds is reached through a descriptor of its folder,
// held open while the address is used ("/proc/self/fd/N/NAME").
bool fillAddrVia(const std::string& path, sockaddr_un& a, Fd& folder) {
  if (fillAddr(path, a)) return true;
  size_t slash = path.rfind('/');
  // Without a slash, or with nothing after the last one, there is no folder and name to split
  // into.
  if (slash == std::string::npos || slash + 1 >= path.size()) return false;
  std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  folder.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return false;
  return fillAddr("/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.substr(slash + 1), a);
}

}  // namespace

// A file already at `path` is left alone and gives EADDRINUSE, so a stale socket has to be removed
// before this call.
SysResult<Fd> unixListen(const std::string& path) {
  // Bound under a private name beside `path` and moved there once it listens: bind makes the file
  // before listen takes connections, and a client finding the file in between would be refused.
  const size_t slash = path.rfind('/');
  if (path.empty() || path.back() == '/') return std::unexpected(SysError(ENAMETOOLONG));
  static std::atomic<unsigned> serial{0};
  // For "/run/a.sock", process 42 and the first call this is "/run/.listen-42-0.tmp"; the serial
  // keeps threads apart. Without a slash, npos + 1 wraps to 0 and the folder part is empty. The
  // name must be in the same folder, as a rename can't cross file systems.
  const std::string hidden = path.substr(0, slash + 1) + ".listen-" + std::to_string(::getpid()) + "-" +
                             std::to_string(serial.fetch_add(1)) + ".tmp";
  sockaddr_un a;
  Fd folder;
  if (!fillAddrVia(hidden, a, folder)) return std::unexpected(SysError(ENAMETOOLONG));
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(SysError(errno));
  (void)::unlink(hidden.c_str());
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return std::unexpected(SysError(errno));
  int err = 0;
  if (::listen(s.get(), 64) < 0) {
    // Saved at once, because the unlink below may overwrite errno.
    err = errno;
  } else if (::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) < 0) {
    // A file system without the no-replace rename still links atomically.
    err = errno;
    // Like the no-replace rename, link fails if the name is taken. It leaves the socket with two
    // names, and the unlink below drops the hidden one. After a successful rename that unlink
    // finds nothing.
    if (err == EINVAL || err == ENOSYS) err = ::link(hidden.c_str(), path.c_str()) < 0 ? errno : 0;
    if (err == EEXIST) err = EADDRINUSE;  // what a bind on a taken path says
  }
  (void)::unlink(hidden.c_str());
  if (err) return std::unexpected(SysError(err));
  return s;
}

SysResult<Fd> unixAccept(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(SysError(errno));
  }
}

// On failure `a` and `b` keep what they held.
SysError streamPair(Fd& a, Fd& b) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return SysError(errno);
  a = Fd(sv[0]);
  b = Fd(sv[1]);
  return {};
}

// A negative timeoutMs uses a blocking connect without a deadline. Either way the socket returned
// is in blocking mode.
SysResult<Fd> unixConnect(const std::string& path, int timeoutMs) {
  sockaddr_un a;
  Fd folder;
  if (!fillAddrVia(path, a, folder)) return std::unexpected(SysError(ENAMETOOLONG));
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (timeoutMs >= 0 ? SOCK_NONBLOCK : 0), 0));
  if (!s.valid()) return std::unexpected(SysError(errno));
  // A listener whose queue is full (a server that stopped accepting) holds a blocking connect
  // until it accepts; a non-blocking one says EAGAIN at once, and is tried again until the
  // deadline.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || timeoutMs < 0) return std::unexpected(SysError(errno));
    // Retries come about 5 ms apart, and the last nap is cut to the time left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::unexpected(SysError(ETIMEDOUT));
    ::usleep(static_cast<useconds_t>(std::min<long long>(left, 5) * 1000));
  }
  if (timeoutMs >= 0)
    if (SysError e = setNonBlocking(s.get(), false)) return std::unexpected(e);
  // Whoever made the socket first serves it: another user's server there gets not a byte, and
  // the caller sees what it would see without a server.
  if (peerUid(s.get()) != ownUid()) return std::unexpected(SysError(ECONNREFUSED));
  return s;
}

// For a client's socket these are the credentials the server had when it called listen. The -1 of
// a failed call equals no user id, so unixConnect refuses that peer.
long peerUid(int fd) {
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) < 0) return -1;
  return static_cast<long>(cr.uid);
}

// The effective id, since that is the one SO_PEERCRED reports for the other side.
long ownUid() { return static_cast<long>(::geteuid()); }

// Links are not followed: a link to a socket is `other`. Just ENOENT counts as missing; a folder
// that may not be searched, for instance, is an error.
PathKind pathKind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return errno == ENOENT ? PathKind::missing : PathKind::error;
  return S_ISSOCK(st.st_mode) ? PathKind::socket : PathKind::other;
}

SysError removeFile(const std::string& path) { return ::unlink(path.c_str()) < 0 ? SysError(errno) : SysError(); }

namespace {

// One asynchronous lookup. glibc cannot always cancel one that already runs: such a request
// stays with its resolver until the resolver lets go of it, and is freed by a later call.
struct asyncLookup {
  // `cb` points at this string and at `hints`, so the object must stay at one address until the
  // resolver is done. Moving the unique_ptr that owns it leaves it in place.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  ~asyncLookup() {
    if (cb.ar_result) ::freeaddrinfo(cb.ar_result);
  }
};

// `mu` guards `list`, which may be reached from several threads.
struct strayLookups {
  std::mutex mu;
  std::vector<std::unique_ptr<asyncLookup>> list;
};

strayLookups& strays() {
  static strayLookups s;
  return s;
}

void freeFinishedStrays() {
  std::lock_guard lk(strays().mu);
  // Erasing an entry frees its lookup and any addresses it got. One still in progress must stay,
  // as the resolver may yet write to it.
  std::erase_if(strays().list, [](const auto& l) { return ::gai_error(&l->cb) != EAI_INPROGRESS; });
}

}  // namespace

// True only if the lookup ended well and gave an address; failure, timeout and cancel are all
// false. With a timeout of zero or less the lookup still starts, but is given up at the first look
// that finds it unfinished.
bool hostResolves(const std::string& host, int timeoutMs, int cancelFd) {
  freeFinishedStrays();
  auto l = std::make_unique<asyncLookup>();
  l->host = host;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[] = {&l->cb};
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, &none) != 0) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  // The resolver gives no descriptor to wait on: it is asked in short slices, between which the
  // cancel descriptor is looked at.
  while (::gai_error(&l->cb) == EAI_INPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{cancelFd, POLLIN, 0};
    bool cancelled = cancelFd >= 0 && ::poll(&p, 1, 0) > 0;
    if (left.count() <= 0 || cancelled) {
      // Cancelled or finished, the resolver no longer uses the request, and it can be freed on
      // return. Otherwise ownership goes to the stray list, since freeing it here would pull
      // memory from under a running lookup.
      if (::gai_cancel(&l->cb) == EAI_CANCELED || ::gai_error(&l->cb) != EAI_INPROGRESS) return false;
      std::lock_guard lk(strays().mu);
      strays().list.push_back(std::move(l));
      return false;
    }
    // With 120 ms left the waits are about 50, 50 and 20 ms, so a cancel is noticed within some 50
    // ms.
    auto slice = std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(50));
    timespec ts{static_cast<time_t>(slice.count() / 1000), static_cast<long>(slice.count() % 1000) * 1000000L};
    const gaicb* wait[] = {&l->cb};
    (void)::gai_suspend(wait, 1, &ts);
  }
  return ::gai_error(&l->cb) == 0 && l->cb.ar_result;
}

}  // namespace plat
