/*
 * Ends TLS at this process and passes the plain bytes to a backend port on 127.0.0.1.
 * TlsFront::listen loads the certificate and binds the port, and serve then accepts connections
 * and gives each a thread running Impl::relay, which starts a second thread for the other
 * direction. The context ties them together: its end stops the accept loop and closes both sides
 * of each live relay, which lets serve join the threads.
 */
#include "tls_front.h"

#include <list>
#include <mutex>
#include <thread>

#include "base/tls.h"
#include "plat/fd.h"
#include "plat/net.h"

namespace devservice {

using namespace std::chrono_literals;

struct TlsFront::Impl {
  plat::Fd listener;
  std::shared_ptr<base::TlsServerConfig> cfg;
  int backendPort = 0;
  std::mutex mu;
  std::list<std::jthread> conns;

  // One connection: the handshake, then one task per direction over the same TLS stream.
  void relay(plat::Fd client, const base::Context& ctx) {
    auto tls = base::TlsStream::server(std::move(client), *cfg, ctx, base::Clock::now() + 10s);
    if (!tls) return;
    std::shared_ptr<base::TlsStream> t(std::move(*tls));
    std::string text;
    auto connected = plat::tcpConnect("127.0.0.1", std::to_string(backendPort), ctx.fd(), 5000, 0, text);
    if (!connected) return;
    plat::Fd back = std::move(*connected);
    (void)plat::setNonBlocking(back.get(), false);
    // Both directions block in reads, so the end of the context has to close the streams to wake
    // them.
    uint64_t hook = ctx.onDone([t, fd = back.get()] {
      t->close();
      plat::shutdownBoth(fd);
    });
    std::jthread up([t, fd = back.get()] {
      char buf[32768];
      for (;;) {
        auto n = t->read(buf);
        if (!n || *n == 0 || plat::writeAll(fd, std::string_view(buf, *n)).err) break;
      }
      // Ends the backend read below, so when one direction stops the other does too.
      plat::shutdownBoth(fd);
    });
    char buf[32768];
    for (;;) {
      plat::IoResult r = plat::readSome(back.get(), buf);
      if (r.n <= 0 || t->write(std::string_view(buf, static_cast<size_t>(r.n)))) break;
    }
    // The thread and the hook hold the bare descriptor number, so both must be finished before
    // `back` closes it.
    t->close();
    plat::shutdownBoth(back.get());
    up.join();
    ctx.removeOnDone(hook);
  }
};

TlsFront::TlsFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsFront::~TlsFront() = default;

base::Result<std::unique_ptr<TlsFront>> TlsFront::listen(const std::string& host, int port, const std::string& certFile,
                                                         const std::string& keyFile, int backendPort) {
  auto cfg = base::TlsServerConfig::load(certFile, keyFile);
  if (!cfg) return std::unexpected(cfg.error());
  auto im = std::make_unique<Impl>();
  im->cfg = *cfg;
  im->backendPort = backendPort;
  auto listening = plat::tcpListen(host, port);
  if (!listening) return std::unexpected(base::errorf("listen on {}:{}: {}", host, port, listening.error().text()));
  im->listener = std::move(*listening);
  return std::unique_ptr<TlsFront>(new TlsFront(std::move(im)));
}

int TlsFront::port() const { return plat::localPort(impl_->listener.get()); }

void TlsFront::serve(const base::Context& ctx) {
  Impl& im = *impl_;
  for (;;) {
    int fds[2] = {im.listener.get(), ctx.fd()};
    // Index 0 is the listener; any other result ends the loop.
    if (plat::pollReadable(fds, -1) != 0) break;
    auto accepted = plat::tcpAccept(im.listener.get());
    if (!accepted) {
      // Keeps a failing accept from spinning the loop.
      std::this_thread::sleep_for(50ms);
      continue;
    }
    plat::Fd c = std::move(*accepted);
    std::lock_guard lk(im.mu);
    // Shared, so that a lambda that is not mutable can still move the descriptor out.
    im.conns.emplace_back([&im, ctx, fd = std::make_shared<plat::Fd>(std::move(c))] { im.relay(std::move(*fd), ctx); });
  }
  std::list<std::jthread> all;
  {
    std::lock_guard lk(im.mu);
    all.swap(im.conns);
  }
  all.clear();  // each connection ends once the context has ended
}

}  // namespace devservice
