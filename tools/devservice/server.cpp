#include "server.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "plat/fd.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace devservice {

namespace {

// Large enough for the uploads later scenarios send in one request.
constexpr uint64_t kBodyLimit = 64ull << 20;
// A bring of a folder carries up to 48 MiB of files as base64 in JSON.
constexpr uint64_t kBringLimit = 96ull << 20;

struct Conn {
  std::jthread thread;
  int fd = -1;  // the socket while it is open; guarded by Impl::mu
  std::atomic<bool> done{false};
  base::CancelFunc cancel;
};

bool quietEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

Request toRequest(const http::request<http::string_body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  return r;
}

void writeReply(tcp::socket& s, unsigned version, bool keepAlive, bool head, Response resp, beast::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  for (auto& [k, v] : resp.headers) res.insert(k, v);
  res.body() = std::move(resp.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  if (head) res.body().clear();  // the length stays the one a GET would have had
  http::write(s, res, ec);
}

}  // namespace

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  Handler handler;
  std::mutex mu;
  std::list<std::unique_ptr<Conn>> conns;
  bool stopping = false;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      reap();
      startConn(std::move(s));
      accept();
    });
  }

  void startConn(tcp::socket sock) {
    // Replies and box frames are often two small writes back to back; without this the second
    // waits for the client's delayed acknowledgement.
    beast::error_code nodelayErr;
    sock.set_option(tcp::no_delay(true), nodelayErr);
    auto conn = std::make_unique<Conn>();
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    conn->fd = sock.native_handle();
    conn->cancel = cancel;
    Conn* c = conn.get();
    std::lock_guard lk(mu);
    if (stopping) return;
    conns.push_back(std::move(conn));
    c->thread = std::jthread([this, c, ctx, s = std::move(sock)]() mutable {
      session(s, ctx);
      {
        // Forget the descriptor before closing it, so a stop never shuts down a reused number.
        std::lock_guard lk2(mu);
        c->fd = -1;
      }
      beast::error_code ec;
      s.shutdown(tcp::socket::shutdown_both, ec);
      s.close(ec);
      c->done = true;
    });
  }

  void reap() {
    std::list<std::unique_ptr<Conn>> finished;
    {
      std::lock_guard lk(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) finished.splice(finished.end(), conns, it++);
        else ++it;
      }
    }
    finished.clear();  // joins threads that have already left
  }

  void closeAll() {
    std::list<std::unique_ptr<Conn>> all;
    {
      std::lock_guard lk(mu);
      stopping = true;
      // Context first: a handler woken by the shutdown must already see that it is done.
      for (auto& c : conns) {
        c->cancel();
        if (c->fd >= 0) plat::shutdownBoth(c->fd);
      }
      all.swap(conns);
    }
    all.clear();
  }

  Response answer(Request& req) {
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return errorReply(500, "internal", e.what());
    }
  }

  void session(tcp::socket& s, const base::Context& ctx) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBringLimit);
      beast::error_code ec;
      http::read_header(s, buf, parser, ec);
      if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        // Clients that ask wait for this before sending a body; answering at once saves them
        // the wait.
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        http::write(s, cont, ec);
      }
      if (!ec && !parser.is_done()) http::read(s, buf, parser, ec);
      if (ec) {
        if (quietEnd(ec)) return;
        bool tooLarge = ec == http::error::body_limit || ec == http::error::header_limit;
        Response bad =
            tooLarge ? errorReply(413, "too_large", "request too large") : errorReply(400, "bad_request", ec.message());
        writeReply(s, 11, false, false, std::move(bad), ec);
        return;
      }
      const auto& msg = parser.get();
      Request req = toRequest(msg);
      if (req.body.size() > kBodyLimit && !req.path.ends_with("/bring")) {
        writeReply(s, 11, false, false, errorReply(413, "too_large", "request too large"), ec);
        return;
      }
      Response resp = answer(req);
      if (resp.status == 101 && resp.upgrade) {
        http::response<http::empty_body> head{http::status::switching_protocols, msg.version()};
        for (auto& [k, v] : resp.headers) head.insert(k, v);
        http::write(s, head, ec);
        if (ec) return;
        Upgraded up{s.native_handle(), beast::buffers_to_string(buf.data()), ctx};
        buf.consume(buf.size());
        // The upgraded stream's handler waits on the socket itself: left in the server's
        // reactor, every piece that came would wake the accepting thread as well, one more
        // wake-up on each hop of a relayed key. The socket is taken back to be closed as ever.
        auto proto = s.local_endpoint(ec).protocol();
        int fd = ec ? -1 : s.release(ec);
        resp.upgrade(up);
        if (fd >= 0 && !ec) {
          s.assign(proto, fd, ec);
          if (ec) {
            plat::Fd lost(fd);  // closed here
          }
        }
        return;
      }
      bool keep = msg.keep_alive();
      if (resp.drop) return;
      if (resp.stream) {
        http::response<http::empty_body> head{static_cast<http::status>(resp.status), msg.version()};
        for (auto& [k, v] : resp.headers) head.insert(k, v);
        head.content_length(resp.streamLength);
        head.keep_alive(keep);
        http::response_serializer<http::empty_body> sr{head};
        http::write_header(s, sr, ec);
        if (ec || req.method == "HEAD") return;
        if (!resp.stream(s.native_handle()) || !keep || ctx.done()) return;
        continue;
      }
      writeReply(s, msg.version(), keep, req.method == "HEAD", std::move(resp), ec);
      if (ec || !keep || ctx.done()) return;
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::listen(const std::string& host, int port, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(base::errorf("listen address {:?}: {}", host, ec.message()));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(base::errorf("listen on {}:{}: {}", host, port, ec.message()));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::serve(const base::Context& ctx) {
  Impl& im = *impl_;
  // The context's descriptor becomes readable when it ends; it stays the context's to close.
  asio::posix::stream_descriptor stop(im.io, ctx.fd());
  stop.async_wait(asio::posix::stream_descriptor::wait_read, [&im](beast::error_code) {
    beast::error_code ec;
    im.acceptor.close(ec);
    im.retry.cancel();
    im.io.stop();
  });
  im.accept();
  im.io.run();
  stop.release();
  im.closeAll();
}

}  // namespace devservice
