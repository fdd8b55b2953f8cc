// The HTTP client's limits against a loopback server that answers as badly as it likes.
#include "base/http.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "harness/raw_server.h"
#include "plat/fd.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HttpRequest get(const vxmtest::RawServer& s, const std::string& path) {
  HttpRequest r;
  r.url = s.url() + path;
  return r;
}

// Holds the connection open without a byte until the test ends.
void silent(const vxmtest::RawConn&, std::stop_token st) {
  while (!st.stop_requested()) std::this_thread::sleep_for(10ms);
}

TEST(Http, ReplyBodyStopsAtTheLimit) {
  auto s = vxmtest::RawServer::start([](const vxmtest::RawConn& c, std::stop_token) {
    if (c.path() == "/small") {
      c.reply(200, "0123456789");
    } else {
      // 64 MiB announced; the client must stop reading long before.
      (void)c.send("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n");
      std::string chunk(1 << 16, 'x');
      // 65,536 bytes times 1024 is exactly the 64 MiB announced. A send that fails once the client
      // hangs up ends the loop early.
      for (int i = 0; i < 1024 && c.send(chunk); i++) {
      }
    }
  });
  ASSERT_TRUE(s);
  // The small cases sit either side of the boundary: ten bytes under a limit of 10 arrive whole
  // and unflagged, while a limit of 9 keeps nine and sets truncated. Reaching the limit is still a
  // success with its status.
  struct Case {
    std::string path;
    size_t limit, size;
    bool truncated;
  } cases[] = {{"/small", 10, 10, false}, {"/small", 9, 9, true}, {"/big", 1 << 20, 1 << 20, true}};
  for (const auto& c : cases) {
    auto r = httpDo(Context::background(), get(**s, c.path), 10s, c.limit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.size) << c.path << " " << c.limit;
    EXPECT_EQ(r->truncated, c.truncated) << c.path << " " << c.limit;
  }
}

TEST(Http, SilentServerEndsAtTheTimeOutOrTheContext) {
  auto s = vxmtest::RawServer::start(silent);
  ASSERT_TRUE(s);
  auto t0 = Clock::now();
  auto r = httpDo(Context::background(), get(**s, "/"), 300ms);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_NE(as<HttpTransportError>(r.error()), nullptr) << r.error().text();
  // The lower bound shows that the call waited rather than failing at once, with 50ms of slack for
  // the timer.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);

  auto [ctx, cancel] = withCancel(Context::background());
  // Cancels from another thread while the httpDo below is blocked. The jthread joins when the
  // test's scope ends, before ctx is destroyed.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  t0 = Clock::now();
  // The 30s timeout lies far beyond the 5s bound, so a prompt return has to come from the
  // cancellation.
  r = httpDo(ctx, get(**s, "/"), 30s);
  took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled)) << r.error().text();
  EXPECT_LT(took, 5s);
}

TEST(Http, ReplyCutOffOrGarbledIsATransportError) {
  auto s = vxmtest::RawServer::start([](const vxmtest::RawConn& c, std::stop_token) {
    if (c.path() == "/cut") (void)c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    else (void)c.send("not http at all\r\n\r\n");
  });
  ASSERT_TRUE(s);
  for (const char* path : {"/cut", "/garbled"}) {
    auto r = httpDo(Context::background(), get(**s, path), 5s);
    EXPECT_FALSE(r) << path;
  }
}

// A body given as pieces goes out as their bytes one after another, with its length announced
// (not chunked), whatever the method and however the pieces fall against the library's buffer.
TEST(Http, BodyPiecesAreSentWhole) {
  auto s = vxmtest::RawServer::start([](const vxmtest::RawConn& c, std::stop_token) {
    const size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string lower;
    // Header names may come in any case, so the search runs on a lowered copy.
    for (char ch : c.head.substr(0, end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t at = lower.find("\r\ncontent-length: ");
    if (at == std::string::npos || lower.find("chunked") != std::string::npos) {
      (void)c.reply(400, "no length");
      return;
    }
    // 18 is the length of the matched text, line break and trailing space included, so stoul
    // starts at the value and stops at the next carriage return or the end.
    const size_t want = std::stoul(lower.substr(at + 18));
    // Body bytes may have arrived along with the headers; they count towards want before the
    // socket is read.
    std::string body = c.head.substr(end + 4);
    char buf[65536];
    while (body.size() < want) {
      plat::IoResult r = plat::readSome(c.fd, buf);
      if (r.err || r.n <= 0) return;
      body.append(buf, static_cast<size_t>(r.n));
    }
    (void)c.reply(200, c.head.substr(0, c.head.find(' ')) + " " + body, "application/octet-stream");
  });
  ASSERT_TRUE(s);
  std::string big(3 << 20, '\0');
  // Each 64 KiB block starts one higher than the last: byte 0 is 0, byte 65536 is 458752 + 1,
  // whose low byte is 1. A block lost, repeated or swapped therefore shows up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 65536);
  const std::string small = "abc", none, one = "z", tail = big.substr(0, 65535);
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    HttpRequest req = get(**s, "/echo");
    req.method = method;
    req.hasBody = true;
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.bodyPieces = {small, none, big, one, tail};
    auto r = httpDo(Context::background(), req, 30s, 8 << 20);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200) << r->body;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size, not megabytes of binary.
    EXPECT_TRUE(r->body == std::string(method) + " " + small + big + one + tail) << r->body.size() << " bytes back";
  }
}

}  // namespace
}  // namespace base
