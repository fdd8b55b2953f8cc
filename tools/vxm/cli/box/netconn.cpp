#include "box/netconn.h"

#include "base/tls.h"
#include "plat/fd.h"
#include "plat/net.h"

namespace vxm {

namespace {

const base::Error errTimeout = base::newError("i/o timeout");
const base::Error errClosed = base::newError("use of closed network connection");

// How long a read waits in the socket itself for the next piece of a stream that is flowing.
constexpr int kStreamWaitMs = 20;

// Readiness waits outside any lock; every send and most receives never wait in the socket.
// The reader and the writers never share a lock; writers share one so that each call's bytes
// stay together.
class plainConn final : public netConn {
 public:
  explicit plainConn(plat::Fd fd) : fd_(std::move(fd)) {
    // While the other side streams, a read waits for the next piece in the receive itself
    // (one system call a piece, where a receive that finds nothing and a wait make three), for
    // a short while only: a close still ends it at once, and a stop or a new deadline is seen
    // within it. A quiet link waits for readiness as before.
    streamable_ = !plat::setRecvWait(fd_.get(), kStreamWaitMs) && !plat::setNonBlocking(fd_.get(), false);
    if (!streamable_) (void)plat::setNonBlocking(fd_.get(), true);
  }

  base::Result<size_t> read(std::span<char> buf, const base::Context* stop) override {
    for (;;) {
      if (closed_) return std::unexpected(errClosed);
      if (stop && stop->done()) return std::unexpected(stop->err());
      const bool wait = flowing_ && !timed_;
      plat::IoResult r =
          wait ? plat::recvSome(fd_.get(), buf.data(), buf.size()) : plat::recvNow(fd_.get(), buf.data(), buf.size());
      if (!r.err) {
        // A close that ended the wait reads as a close, as it does after a readiness wait.
        if (r.n == 0 && closed_) return std::unexpected(errClosed);
        flowing_ = streamable_ && r.n > 0;
        return static_cast<size_t>(r.n);
      }
      if (!r.err.is(plat::errWouldBlock)) return std::unexpected(ioError("read", r.err));
      flowing_ = false;
      if (wait) continue;
      if (base::Error e = waitReady(false, stop)) return std::unexpected(e);
    }
  }

  base::Error write(std::string_view data) override {
    std::lock_guard lk(writeMu_);
    while (!data.empty()) {
      if (closed_) return errClosed;
      plat::IoResult r = plat::sendNow(fd_.get(), data.data(), data.size());
      if (!r.err) {
        data.remove_prefix(static_cast<size_t>(r.n));
        continue;
      }
      if (!r.err.is(plat::errWouldBlock)) return ioError("write", r.err);
      if (base::Error e = waitReady(true, nullptr)) return e;
    }
    return {};
  }

  void close() override {
    if (closed_.exchange(true)) return;
    plat::shutdownBoth(fd_.get());
    wake_.signal();
  }

  void setDeadline(std::optional<base::Clock::time_point> t) override {
    std::lock_guard lk(dlMu_);
    deadline_ = t;
    timed_ = t.has_value();
    wake_.signal();  // a waiting task re-reads the deadline
  }

 private:
  base::Error ioError(const char* op, plat::SysError err) {
    if (closed_) return errClosed;
    return base::newError(std::string(op) + ": " + err.text());
  }

  base::Error waitReady(bool forWrite, const base::Context* stop) {
    for (;;) {
      int ms = -1;
      {
        std::lock_guard lk(dlMu_);
        if (deadline_) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - base::Clock::now()).count();
          if (left <= 0) return errTimeout;
          ms = static_cast<int>(left > 1000 * 1000 ? 1000 * 1000 : left);
        }
      }
      auto r = plat::waitIO(fd_.get(), forWrite, wake_.fd(), ms, stop ? stop->fd() : -1);
      if (r == plat::Wake::ready) return {};
      if (closed_) return errClosed;
      if (r == plat::Wake::stopped) return stop ? stop->err() : errClosed;  // only a given stop reports it
      if (r == plat::Wake::cancelled) {
        // A deadline change: drain and look again (the reader and a writer may both wake).
        std::lock_guard lk(dlMu_);
        if (!closed_) wake_.drain();
        continue;
      }
      if (!r) return base::newError("poll failed");
    }
  }

  plat::Fd fd_;
  bool streamable_ = false;
  bool flowing_ = false;  ///< the last read brought bytes (the reader's own)
  std::atomic<bool> timed_{false};
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;
  std::mutex dlMu_;
  std::optional<base::Clock::time_point> deadline_;
  plat::Event wake_;
};

class tlsConn final : public netConn {
 public:
  explicit tlsConn(std::unique_ptr<base::TlsStream> t) : t_(std::move(t)) {}
  base::Result<size_t> read(std::span<char> buf, const base::Context* stop) override { return t_->read(buf, stop); }
  base::Error write(std::string_view data) override { return t_->write(data); }
  void close() override { t_->close(); }
  void setDeadline(std::optional<base::Clock::time_point> t) override { t_->setDeadline(t); }

 private:
  std::unique_ptr<base::TlsStream> t_;
};

}  // namespace

std::unique_ptr<netConn> fdConn(plat::Fd fd) {
  (void)plat::setNonBlocking(fd.get(), true);
  return std::unique_ptr<netConn>(new plainConn(std::move(fd)));
}

base::Result<std::unique_ptr<netConn>> dialConn(const base::Context& ctx, const std::string& host,
                                                const std::string& port, bool tls, const std::string& serverName,
                                                base::Clock::duration timeout) {
  auto until = base::Clock::now() + timeout;
  std::string text;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  auto dialed = plat::tcpConnect(host, port, ctx.fd(), static_cast<int>(ms), 30, text);
  if (!dialed) {
    if (dialed.error().is(plat::errCanceled) && ctx.err()) return std::unexpected(ctx.err());
    if (dialed.error().is(plat::errRefused)) return std::unexpected(base::newError("nothing is listening there"));
    return std::unexpected(base::newError(fmt::format("{}:{}: {}", host, port, text)));
  }
  plat::Fd fd = std::move(*dialed);
  if (tls) {
    // The handshake counts towards the dial's time-out, as the connect does.
    auto t = base::TlsStream::client(std::move(fd), serverName, ctx, until);
    if (!t) {
      if (ctx.err()) return std::unexpected(ctx.err());
      return std::unexpected(base::errorf("the secure connection to {}:{} failed: {}", host, port, t.error()));
    }
    return std::unique_ptr<netConn>(new tlsConn(std::move(*t)));
  }
  return std::unique_ptr<netConn>(new plainConn(std::move(fd)));
}

}  // namespace vxm
