// The listener with a handler of the test's own: keep-alive, and a connection a handler takes
// over after 101 (the way the box stream will), including how a stop ends it.
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "plat/fd.h"
#include "plat/net.h"
#include "server.h"

namespace devservice {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string readUntil(tcp::socket& s, std::string& buf, std::string_view text) {
  while (buf.find(text) == std::string::npos) {
    char chunk[4096];
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    buf.append(chunk, n);
  }
  size_t at = buf.find(text);
  if (at == std::string::npos) return std::exchange(buf, {});
  std::string out = buf.substr(0, at + text.size());
  buf.erase(0, at + text.size());
  return out;
}

TEST(Server, HandlerTakesOverTheSocketAfter101) {
  std::atomic<bool> handlerLeft{false};
  Handler h = [&](Request& req) {
    if (req.path != "/stream") return errorReply(404, "not_found", "no");
    Response r;
    r.status = 101;
    r.headers = {{"Upgrade", "test-stream/1"}, {"Connection", "Upgrade"}};
    r.upgrade = [&](Upgraded& up) {
      // Echo, starting with what came in the same packet as the request.
      (void)plat::writeAll(up.fd, "pending=" + up.pending + ";");
      char buf[256];
      for (;;) {
        plat::IoResult n = plat::readSome(up.fd, buf);
        if (n.n <= 0) break;
        (void)plat::writeAll(up.fd, std::string_view(buf, static_cast<size_t>(n.n)));
      }
      handlerLeft = up.ctx.done();
    };
    return r;
  };
  auto srv = Server::listen("127.0.0.1", 0, h);
  ASSERT_TRUE(srv) << srv.error().text();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread serving([&, ctx = ctx] { (*srv)->serve(ctx); });

  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>((*srv)->port())));
  // A normal request on the same connection first: keep-alive holds it open.
  asio::write(s, asio::buffer(std::string("GET /other HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string buf;
  std::string first = readUntil(s, buf, "\"no\"}\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 404 ")) << first;

  asio::write(s, asio::buffer(std::string("GET /stream HTTP/1.1\r\nHost: x\r\nUpgrade: test-stream/1\r\n"
                                          "Connection: Upgrade\r\n\r\nearly")));
  std::string head = readUntil(s, buf, "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("Upgrade: test-stream/1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(readUntil(s, buf, ";"), "pending=early;");
  asio::write(s, asio::buffer(std::string("ping")));
  EXPECT_EQ(readUntil(s, buf, "ping"), "ping");

  // Stopping wakes the handler blocked in its read, and serve returns.
  cancel();
  serving.join();
  EXPECT_TRUE(handlerLeft);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "the connection should be closed";
}

TEST(Server, EveryAcceptedSocketHasNoDelay) {
  // Small writes back to back must not wait for the client's delayed acknowledgement.
  std::atomic<int> seen{-1};
  Handler h = [&](Request&) {
    Response r;
    r.status = 101;
    r.upgrade = [&](Upgraded& up) { seen = plat::tcpNoDelay(up.fd) ? 1 : 0; };
    return r;
  };
  auto srv = Server::listen("127.0.0.1", 0, h);
  ASSERT_TRUE(srv) << srv.error().text();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread serving([&, ctx = ctx] { (*srv)->serve(ctx); });
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>((*srv)->port())));
  asio::write(s, asio::buffer(std::string("GET /s HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string buf;
  (void)readUntil(s, buf, "\r\n\r\n");
  for (int i = 0; i < 3000 && seen < 0; i++) std::this_thread::sleep_for(10ms);  // up to 30 s, for a loaded machine
  EXPECT_EQ(seen, 1);
  cancel();
  serving.join();
}

}  // namespace
}  // namespace devservice
