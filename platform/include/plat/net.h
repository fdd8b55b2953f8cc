// Sockets: TCP connections with a cancellable time-out, AF_UNIX listeners that check who
// connects, and readiness waits for non-blocking descriptors.
#pragma once

#include <string>

#include "plat/fd.h"

namespace plat {

/// Connects to `host`:`port` over TCP. Gives up after `timeoutMs` (ETIMEDOUT) or when
/// `cancelFd` (>= 0) becomes readable (ECANCELED). The socket comes back non-blocking and
/// close-on-exec, with TCP_NODELAY and keep-alive probes every `keepAliveS` seconds.
/// On failure `err` holds the errno and `errText` a sentence (a resolver's own text for
/// unknown hosts).
Fd tcpConnect(const std::string& host, const std::string& port, int cancelFd, int timeoutMs, int keepAliveS, int& err,
              std::string& errText);

/// Waits until `fd` is readable (or writable with `write`), `cancelFd` (>= 0) is readable or
/// `timeoutMs` passes (-1 waits forever). 1 ready, 0 time-out, -1 cancelled, -2 error.
/// A readable `stopFd` (>= 0; a context's descriptor) gives -3.
int waitIO(int fd, bool write, int cancelFd, int timeoutMs, int stopFd = -1);

/// Whether TCP_NODELAY is on for the socket.
bool tcpNoDelay(int fd);

/// Switches O_NONBLOCK; returns 0 or errno.
int setNonBlocking(int fd, bool on);

/// recv(2)/send(2) without SIGPIPE, retried on EINTR; -EAGAIN style results in `err`.
IoResult recvSome(int fd, char* buf, size_t n);
IoResult sendSome(int fd, const char* buf, size_t n);

/// Listens on TCP `host`:`port` (an IPv4 address; port 0 takes a free one), close-on-exec.
Fd tcpListen(const std::string& host, int port, int& err);
/// Accepts one TCP connection (close-on-exec, blocking, TCP_NODELAY).
Fd tcpAccept(int listenFd, int& err);
/// The local port a socket is bound to; -1 when unknown.
int localPort(int fd);

/// Creates, binds and listens on an AF_UNIX stream socket at `path` (close-on-exec).
/// Returns the socket or an invalid Fd with `err` set.
Fd unixListen(const std::string& path, int& err);
/// Accepts one connection (close-on-exec, blocking). Invalid Fd with `err` on failure.
Fd unixAccept(int listenFd, int& err);
/// Connects to an AF_UNIX stream socket at `path`. Invalid Fd with `err` on failure.
Fd unixConnect(const std::string& path, int& err);
/// The uid of the process at the other end of a connected AF_UNIX socket; -1 when unknown.
long peerUid(int fd);
/// This process's effective uid.
long ownUid();

/// What lstat says a path is.
enum class PathKind { missing, socket, other, error };
PathKind pathKind(const std::string& path);
/// unlink(2); returns 0 or errno.
int removeFile(const std::string& path);

}  // namespace plat
