/*
 * Runs xdServeEvents against a client held in memory and compares the lines it writes. Without
 * follow the call returns by itself, so those tests run it on their own thread and read the text
 * afterwards. The follow test needs a second thread, because that stream goes on until the client
 * speaks. One mutex therefore guards the client's text and its flag.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/events.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A client in memory: the lines written, and a byte it "sends" when told to.
struct memClient {
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  // Never reset, so a speak() that comes before watch() starts waiting is not lost.
  bool spoke = false;
  // The callbacks capture this, so the client must outlive the xdServeEvents call that uses them.
  xdStreamIO io() {
    return {.write =
                [this](std::string_view b) {
                  std::lock_guard lk(mu);
                  got += b;
                  cv.notify_all();
                  return base::Error{};
                },
            .watch =
                [this] {
                  std::unique_lock lk(mu);
                  // Writes notify the same condition variable, so the predicate keeps a write from
                  // ending the watch. Unwatch calls speak() because the server joins its watcher
                  // thread after it, and that join would hang if this wait stayed blocked.
                  cv.wait(lk, [&] { return spoke; });
                },
            .unwatch = [this] { speak(); }};
  }
  void speak() {
    std::lock_guard lk(mu);
    spoke = true;
    cv.notify_all();
  }
  std::string text() {
    std::lock_guard lk(mu);
    return got;
  }
};

// Message texts count from 1, so they match the sequence numbers expected below: m36 is event 36.
std::shared_ptr<xdAgent> withTranscript(const std::string& dir, int n) {
  std::string path = dir + "/t.jsonl";
  std::ofstream f(path);
  for (int i = 1; i <= n; i++) f << R"({"type":"user","message":{"content":"m)" << i << "\"}}\n";
  auto r = newXDAgent("claude", "", "", "");
  r->setTranscript(path, false);
  return r;
}

TEST(XdEvents, RefusalsAndAnEmptyPage) {
  struct Case {
    std::shared_ptr<xdAgent> ag;
    int64_t before;
    std::string want;
  } cases[] = {
      {nullptr, 0,
       R"({"ok":false,"error":"not an agent session"})"
       "\n"},
      {newXDAgent("grok", "", "", ""), 0,
       R"({"ok":false,"error":"this provider has no structured view; use the terminal"})"
       "\n"},
      {newXDAgent("claude", "", "", ""), 120, "{\"ok\":true}\n{\"t\":\"hist\"}\n"},
  };
  for (auto& c : cases) {
    memClient m;
    // With follow false, grok is refused; the follow test below streams the same provider. The
    // claude agent has no events before 120, so its marker carries no "before".
    xdServeEvents(m.io(), c.ag, 0, 0, c.before, false);
    EXPECT_EQ(m.text(), c.want);
  }
}

TEST(XdEvents, TheTailThenTheMarkerAndTheState) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/events-").value_or("");
  auto r = withTranscript(dir, 40);
  memClient m;
  // A tail of 5 out of 40 gives events 36 to 40, and the marker names 36, the oldest one sent, as
  // the place to page back from.
  xdServeEvents(m.io(), r, 0, 5, 0, false);
  EXPECT_EQ(m.text(),
            "{\"ok\":true}\n"
            "{\"seq\":36,\"t\":\"user\",\"text\":\"m36\"}\n{\"seq\":37,\"t\":\"user\",\"text\":\"m37\"}\n"
            "{\"seq\":38,\"t\":\"user\",\"text\":\"m38\"}\n{\"seq\":39,\"t\":\"user\",\"text\":\"m39\"}\n"
            "{\"seq\":40,\"t\":\"user\",\"text\":\"m40\"}\n"
            "{\"t\":\"hist\",\"before\":36}\n"
            "{\"t\":\"state\",\"state\":\"starting\"}\n");
  // Paging back from there: at most the page size, then the marker of the oldest one sent.
  memClient page;
  // The bound is exclusive: before 36 with a page of 3 gives 33 to 35. A page ends at its marker,
  // with no state line.
  xdServeEvents(page.io(), r, 0, 3, 36, false);
  EXPECT_EQ(page.text(),
            "{\"ok\":true}\n"
            "{\"seq\":33,\"t\":\"user\",\"text\":\"m33\"}\n{\"seq\":34,\"t\":\"user\",\"text\":\"m34\"}\n"
            "{\"seq\":35,\"t\":\"user\",\"text\":\"m35\"}\n"
            "{\"t\":\"hist\",\"before\":33}\n");
  fs::remove_all(dir);
}

TEST(XdEvents, AFollowStreamSendsChangesAndEndsWhenTheClientSpeaks) {
  auto r = newXDAgent("grok", "", "", "");
  memClient m;
  std::thread serve([&] { xdServeEvents(m.io(), r, 0, 0, 0, true); });
  auto waitFor = [&](const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 5s;
    // The lines come from the serving thread, so the test polls; the deadline turns a missing line
    // into a failure instead of a hang.
    while (std::chrono::steady_clock::now() < end) {
      if (m.text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  EXPECT_TRUE(waitFor("{\"t\":\"state\",\"state\":\"starting\"}\n"));
  r->setState("working");
  EXPECT_TRUE(waitFor("{\"t\":\"state\",\"state\":\"working\"}\n"));
  // The stream has no other end here, so without this the join below would block forever.
  m.speak();
  serve.join();
  // rfind from position 0 is a prefix test: the reply and the marker come before any state line.
  EXPECT_EQ(m.text().rfind("{\"ok\":true}\n{\"t\":\"hist\"}\n", 0), 0u) << m.text();
}

}  // namespace
}  // namespace vxm
