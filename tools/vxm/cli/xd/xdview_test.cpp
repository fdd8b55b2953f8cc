// Live views of a tab on the agent-session socket, against a real program on a real pseudo
// terminal: raw output and keys, screen frames with their size and acknowledgements, the exit
// frame, sizes out of range, and a viewer that stops reading while the tab goes on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "xdview.h"
#include "xdsocket.h"
#include "xdwire.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class XdViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/xdview-").value_or("");
    ASSERT_FALSE(dir.empty());
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    host = std::make_unique<deskHost>(*c, out);
    host->stateDir = dir + "/state";
    host->home = dir;
    sock = dir + "/x.sock";
    auto l = plat::unixListen(sock);
    ASSERT_TRUE(l);
    listener = std::move(*l);
    xd = std::make_shared<xdSocket>(*host);
    server = std::jthread([this] { xd->xdAccept(listener.get(), stop.fd()); });
  }
  void TearDown() override {
    stop.signal();
    server = {};
    xd.reset();
    host->shutdown();
    host.reset();
    fs::remove_all(dir);
  }

  // A job tab made an agent tab, as the socket finds only those.
  std::shared_ptr<deskTab> agentJob(const std::string& script) {
    host->runJob("job", script);
    auto t = host->tab(1);
    EXPECT_TRUE(t);
    std::lock_guard lk(t->mu);
    t->Kind = "agent";
    t->Provider = "grok";
    return t;
  }
  std::string output(int id) {
    std::string s, all = out->str();
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      auto m = nlohmann::json::parse(all.substr(at, nl - at));
      at = nl + 1;
      if (m["t"] == "h.tab.out" && m["tab"] == id && !m.contains("replay"))
        s += *base::decodeBase64(m["b64"].get<std::string>());
    }
    return s;
  }
  bool waitOutput(int id, const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output(id).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A client connection with its request written.
  std::unique_ptr<xdConn> dial(const std::string& line) {
    auto fd = plat::unixConnect(sock);
    EXPECT_TRUE(fd);
    if (!fd) return nullptr;
    auto conn = std::make_unique<xdConn>(std::move(*fd), base::Context::background());
    EXPECT_FALSE(conn->write(line + "\n"));
    return conn;
  }
  // Frames until one of `type` whose payload (or, for 'd', all 'd' payloads so far) holds
  // `text`; every frame read goes into `seen`.
  bool readUntil(xdConn& conn, char type, const std::string& text, std::vector<xdFrame>& seen) {
    std::string ds;
    for (;;) {
      auto f = conn.readFrame();
      if (!f) return false;
      seen.push_back(*f);
      if (f->type == 'd') ds += f->payload;
      if (f->type == type && (type == 'd' ? ds : f->payload).find(text) != std::string::npos) return true;
    }
  }

  std::string dir, sock;
  std::shared_ptr<base::BufferWriter> out;
  std::unique_ptr<client> c;
  std::unique_ptr<deskHost> host;
  std::shared_ptr<xdSocket> xd;
  plat::Fd listener;
  plat::Event stop;
  std::jthread server;
};

TEST_F(XdViewTest, ARawViewerGetsTheReplayTypesAndSeesTheExit) {
  auto t = agentJob("echo hello-there; read l; echo got:$l; exit 3");
  ASSERT_TRUE(waitOutput(1, "hello-there"));
  auto conn = dial(R"({"op":"attach","id":"t1","replay":4096})");
  auto reply = conn->readLine(4096, 5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"ok":true,"id":"t1"})");
  std::vector<xdFrame> seen;
  ASSERT_TRUE(readUntil(*conn, 'd', "hello-there", seen));
  EXPECT_FALSE(conn->write(xdFrameBytes('d', "abc\r")));
  ASSERT_TRUE(readUntil(*conn, 'd', "got:abc", seen));
  ASSERT_TRUE(readUntil(*conn, 'x', "3", seen));
  EXPECT_EQ(seen.back().payload, "3");
  for (const auto& f : seen) EXPECT_NE(f.type, 'w');
  EXPECT_FALSE(conn->readFrame());
}

TEST_F(XdViewTest, AFrameViewerGetsTheSizeDifferencesAndTheExit) {
  auto t = agentJob("echo ready; read l; echo got:$l; exit 3");
  ASSERT_TRUE(waitOutput(1, "ready"));
  auto conn = dial(R"({"op":"attach","id":"t1","rows":20,"cols":60,"frames":true})");
  auto reply = conn->readLine(4096, 5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"ok":true,"id":"t1"})");
  auto w = conn->readFrame();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type, 'w');
  EXPECT_EQ(w->payload, R"({"rows":30,"cols":100})");
  EXPECT_FALSE(conn->write(xdFrameBytes('d', "abc\r")));
  // Acknowledged frames keep coming until the typed line shows.
  std::vector<xdFrame> seen;
  std::string shown;
  bool got = false;
  for (int n = 0; !got;) {
    auto f = conn->readFrame();
    ASSERT_TRUE(f);
    if (f->type == 'x') break;
    ASSERT_EQ(f->type, 'd');
    shown += f->payload;
    got = shown.find("got:abc") != std::string::npos;
    // The host may close once the program ended: an acknowledgement may find it gone.
    (void)conn->write(xdFrameBytes('a', std::to_string(++n)));
  }
  EXPECT_TRUE(got);
  ASSERT_TRUE(readUntil(*conn, 'x', "3", seen));
  EXPECT_FALSE(conn->readFrame());
}

TEST_F(XdViewTest, AFrameViewerThatNeverAcknowledgesGetsTwoFrames) {
  auto t = agentJob("echo ready; i=0; while [ $i -lt 200 ]; do echo line$i; i=$((i+1)); sleep 0.01; done; sleep 30");
  ASSERT_TRUE(waitOutput(1, "ready"));
  auto conn = dial(R"({"op":"attach","id":"t1","frames":true})");
  ASSERT_TRUE(conn->readLine(4096, 5000));
  auto w = conn->readFrame();
  ASSERT_TRUE(w);
  ASSERT_EQ(w->type, 'w');
  // The replay, then at most two differences however much the screen changes.
  int diffs = 0;
  ASSERT_TRUE(waitOutput(1, "line199"));
  for (;;) {
    auto f = conn->readFrame(500);
    if (!f) break;
    EXPECT_EQ(f->type, 'd');
    diffs++;
    if (diffs > 10) break;
  }
  // One replay frame (the screen is small) and two differences.
  EXPECT_LE(diffs, 3);
  EXPECT_GE(diffs, 2);
}

TEST_F(XdViewTest, SizesOutOfRangeChangeNothing) {
  auto t = agentJob("echo ready; sleep 30");
  ASSERT_TRUE(waitOutput(1, "ready"));
  for (const char* req :
       {R"({"op":"attach","id":"t1","rows":0,"cols":0})", R"({"op":"attach","id":"t1","rows":100000,"cols":100000})"}) {
    auto conn = dial(req);
    auto reply = conn->readLine(4096, 5000);
    ASSERT_TRUE(reply) << req;
    EXPECT_EQ(*reply, R"({"ok":true,"id":"t1"})");
    // A typing viewer's size frame of 1000 rows is ignored as well.
    EXPECT_FALSE(conn->write(xdFrameBytes('c', "") + xdFrameBytes('w', R"({"rows":1000,"cols":80})")));
    std::this_thread::sleep_for(400ms);
    {
      std::lock_guard g(t->gridMu);
      EXPECT_EQ(t->grid->rows, 30);
      EXPECT_EQ(t->grid->cols, 100);
    }
  }
}

TEST_F(XdViewTest, AViewerThatTypesLendsTheTabItsSizeUntilItGoes) {
  auto t = agentJob("echo ready; sleep 30");
  ASSERT_TRUE(waitOutput(1, "ready"));
  auto conn = dial(R"({"op":"attach","id":"t1","rows":20,"cols":60})");
  ASSERT_TRUE(conn->readLine(4096, 5000));
  EXPECT_FALSE(conn->write(xdFrameBytes('c', "")));
  auto sizeIs = [&](int rows, int cols) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard g(t->gridMu);
        if (t->grid->rows == rows && t->grid->cols == cols) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(sizeIs(20, 60));
  conn.reset();
  EXPECT_TRUE(sizeIs(30, 100));
}

TEST_F(XdViewTest, AViewerThatStopsReadingIsDroppedAndTheTabGoesOn) {
  auto t = agentJob("echo ready; read l; head -c 8000000 /dev/zero | tr '\\000' a; echo; echo END-MARK; sleep 30");
  ASSERT_TRUE(waitOutput(1, "ready"));
  auto stalled = dial(R"({"op":"attach","id":"t1"})");
  ASSERT_TRUE(stalled->readLine(4096, 5000));
  {
    std::lock_guard lk(t->mu);
    ASSERT_EQ(t->viewers.size(), 1u);
  }
  host->tabKeys(t, "go\r");
  // The app's output reaches its end although one viewer reads nothing.
  ASSERT_TRUE(waitOutput(1, "END-MARK", 60s));
  {
    std::lock_guard lk(t->mu);
    EXPECT_TRUE(t->viewers.empty());
  }
  // The dropped viewer's stream ends without an exit frame while the program still runs.
  std::vector<xdFrame> seen;
  EXPECT_FALSE(readUntil(*stalled, 'x', "", seen));
  for (const auto& f : seen) EXPECT_EQ(f.type, 'd');
}

TEST(XdPump, GathersChunksAndWritesWhatIsLeftWhenTheQueueCloses) {
  base::Chan<std::string> ch(512);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(ch.trySend(std::string(1000, 'a' + i % 26)));
  ch.close();
  std::vector<size_t> writes;
  size_t total = 0;
  EXPECT_FALSE(xdPump(ch, [&](std::string_view b) {
    writes.push_back(b.size());
    total += b.size();
    return base::Error{};
  }));
  EXPECT_EQ(total, 100000u);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], 62000u);  // the chunk that passes 60 KiB ends a gathering
}

// Output that follows a key goes out without the gathering's wait, but whole, in order and in
// frames a reader takes; the queue stays open, so only what was queued can be written.
TEST(XdPump, WhatFollowsAKeyIsWrittenWholeAndInOrder) {
  base::Chan<std::string> ch(512);
  xdKeyMark keys;
  keys.mark();
  std::string sent = "a";
  ASSERT_TRUE(ch.trySend("a"));
  for (int i = 0; i < 3; i++) {
    std::string piece(30000, static_cast<char>('b' + i));
    sent += piece;
    ASSERT_TRUE(ch.trySend(piece));
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  size_t largest = 0;
  std::thread pump([&] {
    (void)xdPump(
        ch,
        [&](std::string_view b) {
          std::lock_guard lk(mu);
          got += b;
          largest = std::max(largest, b.size());
          cv.notify_all();
          return base::Error{};
        },
        &keys);
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return got.size() >= sent.size(); }));
  }
  ch.close();
  pump.join();
  EXPECT_EQ(got, sent);
  EXPECT_LE(largest, 65536u);
}

}  // namespace
}  // namespace vxm
