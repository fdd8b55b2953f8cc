/*
 * Accepts loopback connections on one thread and gives each its own worker, which collects the
 * request head and hands it to the test's handler. The acceptor and the workers poll with a 50 ms
 * limit, so a stop request is noticed even while the peer stays silent. The socket and worker
 * lists share one mutex; a worker holds only the descriptor's number, so the sockets must outlive
 * the workers.
 */
#include "harness/raw_server.h"

#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "plat/fd.h"
#include "plat/net.h"

namespace vxmtest {

// For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a". Without a second space the
// rest of the head is returned, without a first one nothing.
std::string RawConn::path() const {
  size_t sp = head.find(' ');
  if (sp == std::string::npos) return {};
  size_t end = head.find(' ', sp + 1);
  return head.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
}

bool RawConn::send(std::string_view bytes) const { return !plat::writeAll(fd, bytes).err; }

bool RawConn::reply(int status, std::string_view body, std::string_view type) const {
  return send(fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                          status, type, body.size())) &&
         send(body);
}

struct RawServer::Impl {
  plat::Fd listen;
  int port = 0;
  std::string host;
  Handler handle;
  std::mutex mu;
  std::list<plat::Fd> conns;
  std::list<std::jthread> workers;  // destroyed (stopped, joined) before the connections
  std::jthread acceptor;

  void serve(int fd, std::stop_token st) {
    RawConn c{fd, {}};
    char buf[4096];
    // Reading ends at the blank line or once 1 MiB is held, so the handler may get an unfinished
    // head, or one with the start of a body behind it.
    while (c.head.find("\r\n\r\n") == std::string::npos && c.head.size() < (1 << 20)) {
      auto w = plat::waitIO(fd, false, -1, 50);
      if (st.stop_requested()) return;
      if (w == plat::Wake::timeout) continue;
      auto r = plat::recvSome(fd, buf, sizeof buf);
      if (r.err.is(plat::errWouldBlock)) continue;
      if (r.err || r.n == 0) return;
      c.head.append(buf, static_cast<size_t>(r.n));
    }
    handle(c, st);
    plat::shutdownBoth(fd);
  }
};

base::Result<std::unique_ptr<RawServer>> RawServer::start(Handler handle, const std::string& host) {
  auto impl = std::make_unique<Impl>();
  impl->host = host;
  auto listening = plat::tcpListen(host, 0);
  if (!listening) return std::unexpected(base::errorf("listen: {}", listening.error().text()));
  impl->listen = std::move(*listening);
  impl->port = plat::localPort(impl->listen.get());
  impl->handle = std::move(handle);
  Impl* p = impl.get();
  impl->acceptor = std::jthread([p](std::stop_token st) {
    while (!st.stop_requested()) {
      if (plat::waitIO(p->listen.get(), false, -1, 50) != plat::Wake::ready) continue;
      plat::Fd c = plat::tcpAccept(p->listen.get()).value_or(plat::Fd());
      if (!c.valid()) continue;
      std::lock_guard lk(p->mu);
      int fd = c.get();
      p->conns.push_back(std::move(c));
      p->workers.emplace_back([p, fd](std::stop_token wst) { p->serve(fd, wst); });
    }
  });
  return std::unique_ptr<RawServer>(new RawServer(std::move(impl)));
}

RawServer::RawServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RawServer::~RawServer() {
  // Assigning an empty thread stops and joins the acceptor, so neither list can grow while the
  // sockets are shut down.
  impl_->acceptor = {};
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->conns) plat::shutdownBoth(c.get());
  impl_->workers.clear();
}

int RawServer::port() const { return impl_->port; }
std::string RawServer::url() const { return "http://" + impl_->host + ":" + std::to_string(impl_->port); }

}  // namespace vxmtest
