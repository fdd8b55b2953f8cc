// TLS streams with one task reading while two others write, over loopback with a certificate
// made for the test.
#include "base/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs in a process of its own before any thread starts, so it may set the trusted
// certificate file the client reads.
TEST(Tls, OneReaderAndTwoWritersOnOneStream) {
  std::string dir = (fs::temp_directory_path() / ("tls-test-" + std::to_string(plat::currentPid()))).string();
  fs::create_directories(dir);
  plat::SpawnOptions o;
  o.program = "openssl";
  o.args = {"req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-days",
            "1",
            "-subj",
            "/CN=localhost",
            "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout",
            dir + "/key.pem",
            "-out",
            dir + "/cert.pem"};
  o.nullStdio = true;
  plat::Process p;
  ASSERT_FALSE(plat::startChild(o, p));
  ASSERT_EQ(plat::waitProcess(p).code, 0);
  plat::setEnv("SSL_CERT_FILE", dir + "/cert.pem");
  auto cfg = TlsServerConfig::load(dir + "/cert.pem", dir + "/key.pem");
  ASSERT_TRUE(cfg) << cfg.error().text();
  plat::Fd listen = plat::tcpListen("127.0.0.1", 0).value_or(plat::Fd());
  ASSERT_TRUE(listen.valid());
  const int port = plat::localPort(listen.get());
  const auto deadline = Clock::now() + 10s;

  // The server echoes everything back until the client closes.
  std::atomic<size_t> echoed{0};
  std::jthread server([&] {
    plat::Fd c = plat::tcpAccept(listen.get()).value_or(plat::Fd());
    ASSERT_TRUE(c.valid());
    auto s = TlsStream::server(std::move(c), **cfg, Context::background(), deadline);
    ASSERT_TRUE(s) << s.error().text();
    char buf[8192];
    for (;;) {
      auto n = (*s)->read(buf);
      if (!n || *n == 0) break;
      ASSERT_FALSE((*s)->write(std::string_view(buf, *n)));
      echoed += *n;
    }
    (*s)->close();
  });

  std::string errText;
  plat::Fd fd = plat::tcpConnect("127.0.0.1", std::to_string(port), -1, 5000, 30, errText).value_or(plat::Fd());
  ASSERT_TRUE(fd.valid()) << errText;
  auto cl = TlsStream::client(std::move(fd), "127.0.0.1", Context::background(), deadline);
  ASSERT_TRUE(cl) << cl.error().text();
  TlsStream& st = **cl;

  // Two writers, 300 writes of 1000 bytes each, every write one letter: the reader must get
  // every write back whole while it reads at the same time.
  constexpr int kWrites = 300;
  constexpr size_t kSize = 1000;
  constexpr size_t kTotal = 2 * kWrites * kSize;
  std::string got;
  std::jthread reader([&] {
    char buf[4096];
    while (got.size() < kTotal) {
      auto n = st.read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
  });
  {
    std::jthread a([&] {
      for (int i = 0; i < kWrites; i++) EXPECT_FALSE(st.write(std::string(kSize, static_cast<char>('a' + i % 13))));
    });
    std::jthread b([&] {
      for (int i = 0; i < kWrites; i++) EXPECT_FALSE(st.write(std::string(kSize, static_cast<char>('n' + i % 13))));
    });
  }
  reader.join();
  ASSERT_EQ(got.size(), kTotal);
  std::map<char, int> writes;
  for (size_t at = 0; at < got.size(); at += kSize) {
    std::string_view w(got.data() + at, kSize);
    ASSERT_EQ(w.find_first_not_of(w[0]), std::string_view::npos) << "a write came back torn at " << at;
    writes[w[0]]++;
  }
  EXPECT_EQ(writes.size(), 26u);
  // A blocked read wakes when another task closes the stream.
  std::jthread late([&] {
    char buf[16];
    auto n = st.read(buf);
    EXPECT_TRUE(!n || *n == 0);
  });
  std::this_thread::sleep_for(50ms);
  st.close();
  late.join();
  server.join();
  EXPECT_EQ(echoed.load(), kTotal);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base
