// Sockets: TCP connections with a cancellable time-out, AF_UNIX listeners that check who
// connects, and readiness waits for non-blocking descriptors.
#pragma once

#include <string>

#include "plat/fd.h"

namespace plat {

/// Connects to `host`:`port` over TCP. Gives up after `timeoutMs` (`errTimedOut`) or when
/// `cancelFd` (>= 0) becomes readable (`errCanceled`). The socket comes back non-blocking and
/// close-on-exec, with TCP_NODELAY and keep-alive probes every `keepAliveS` seconds.
/// On failure `errText` holds a sentence (a resolver's own text for unknown hosts).
SysResult<Fd> tcpConnect(const std::string& host, const std::string& port, int cancelFd, int timeoutMs, int keepAliveS,
                         std::string& errText);

/// Waits until `fd` is readable (or writable with `write`: `Wake::ready`), `cancelFd` (>= 0)
/// is readable (`Wake::cancelled`) or `timeoutMs` passes (`Wake::timeout`; -1 waits forever).
/// A readable `stopFd` (>= 0; a context's descriptor) gives `Wake::stopped`.
SysResult<Wake> waitIO(int fd, bool write, int cancelFd, int timeoutMs, int stopFd = -1);

/// Whether the name resolver gives `host` at least one address within `timeoutMs`, the
/// lookup given up early when `cancelFd` (>= 0) becomes readable. A lookup given up on is
/// cancelled; no thread of ours is left waiting for it.
bool hostResolves(const std::string& host, int timeoutMs, int cancelFd = -1);

/// Whether TCP_NODELAY is on for the socket.
bool tcpNoDelay(int fd);

/// Switches O_NONBLOCK.
SysError setNonBlocking(int fd, bool on);

/// recv(2)/send(2) without SIGPIPE, retried on EINTR; nothing to move now is `errWouldBlock`.
IoResult recvSome(int fd, char* buf, size_t n);
IoResult sendSome(int fd, const char* buf, size_t n);
/// The same, never waiting, whatever the socket's mode.
IoResult recvNow(int fd, char* buf, size_t n);
IoResult sendNow(int fd, const char* buf, size_t n);
/// How long a receive on a blocking socket waits before it gives `errWouldBlock` (SO_RCVTIMEO).
SysError setRecvWait(int fd, int ms);

/// Listens on TCP `host`:`port` (an IPv4 address; port 0 takes a free one), close-on-exec.
SysResult<Fd> tcpListen(const std::string& host, int port);
/// Accepts one TCP connection (close-on-exec, blocking, TCP_NODELAY).
SysResult<Fd> tcpAccept(int listenFd);
/// The local port a socket is bound to; -1 when unknown.
int localPort(int fd);

/// Creates, binds and listens on an AF_UNIX stream socket at `path` (close-on-exec). A path
/// longer than a socket address holds is bound through a descriptor of its folder.
SysResult<Fd> unixListen(const std::string& path);
/// Accepts one connection (close-on-exec, blocking).
SysResult<Fd> unixAccept(int listenFd);
/// Connects to an AF_UNIX stream socket at `path` (of any length, as `unixListen`), giving up
/// after `timeoutMs` (>= 0; `errTimedOut`) also when the listener's queue is full. A socket
/// served by another user is refused (`ECONNREFUSED`, as with no server) before a byte moves.
SysResult<Fd> unixConnect(const std::string& path, int timeoutMs = -1);
/// A connected pair of AF_UNIX stream sockets (close-on-exec, blocking).
SysError streamPair(Fd& a, Fd& b);
/// The uid of the process at the other end of a connected AF_UNIX socket; -1 when unknown.
long peerUid(int fd);
/// This process's effective uid.
long ownUid();

/// What lstat says a path is.
enum class PathKind { missing, socket, other, error };
PathKind pathKind(const std::string& path);
/// unlink(2).
SysError removeFile(const std::string& path);

}  // namespace plat
