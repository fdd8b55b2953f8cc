// The console's offline queue on real folders and a real devservice that goes away and comes
// back: what cannot be posted is kept owner-only, later flushes post it once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <mutex>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/io.h"
#include "bug.h"
#include "core/client.h"
#include "harness/harness.h"
#include "harness/home_world.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "service/service.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// Each test gets its own home folder and test environment, then works on the queue in bugDir() and
// compares what is left there with what the service received.
class BugQueue : public vxmtest::HomeWorld {
 protected:
  BugQueue() : HomeWorld("vxm-bugqueue-", {}) {}

  void SetUp() override {
    HomeWorld::SetUp();
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e);
    env = std::move(*e);
  }

  // Every call builds a separate client on in-memory streams, so one test can hold several clients
  // that share nothing but the queue folder.
  std::unique_ptr<client> clientFor(const std::string& server) {
    auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                           std::make_shared<base::BufferWriter>());
    c->server = server;
    c->fixedToken = "vxa_test_token";
    return c;
  }

  // The error code overload makes a missing folder an empty list instead of an exception. Only
  // regular files count, which leaves out the folder of sent reports and the claim folders but
  // includes the lock file. Sorting is needed because a folder is listed in no fixed order.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bugDir(), ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Reads back the reports the devservice recorded, in the order the tests rely on below.
  nlohmann::json reports(vxmtest::DevService& svc) {
    auto r = svc.get("/_dev/service-cmds");
    EXPECT_TRUE(r && r->status == 200);
    return r ? nlohmann::json::parse(r->body)["bugs"] : nlohmann::json();
  }

  // The same form the console sends: a JSON object in base64.
  static std::string report(const std::string& message) {
    return base::encodeBase64(nlohmann::json{{"message", message}, {"buffer", "screen"}}.dump());
  }

  // Masks the file type away, so the result compares directly with modes such as 0600.
  unsigned mode(const std::string& path) {
    plat::FileInfo fi;
    EXPECT_FALSE(plat::statPath(path, false, fi)) << path;
    return fi.mode & 0777;
  }

  std::unique_ptr<vxmtest::TestEnv> env;
};

TEST_F(BugQueue, KeptWhileTheServiceIsDownAndPostedOnceItIsBack) {
  auto svc = env->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  // The address is taken before the stop, so the client below points at a place where nothing
  // answers any more.
  std::string gone = (*svc)->url();
  (*svc)->stop();

  // A queue folder someone made readable to others is made private again.
  fs::create_directories(bugDir());
  fs::permissions(bugDir(), fs::perms(0755));
  auto c = clientFor(gone);
  auto ctx = base::Context::background();
  std::string first = bugReport(*c, ctx, report("first"), "mybox");
  // rfind with position 0 tests for a prefix: the answer must begin with the saved form, not
  // merely contain it.
  ASSERT_EQ(first.rfind("\x1b]7712;saved=", 0), 0u) << first;
  EXPECT_NE(first.find(";why=Vexmoor could not be reached\x1b\\"), std::string::npos) << first;
  auto files = queued();
  ASSERT_EQ(files.size(), 1u);
  // Date, time and eight hex digits. The name begins with the time, so sorting names sorts reports
  // by age.
  EXPECT_TRUE(std::regex_match(files[0], std::regex("[0-9]{8}-[0-9]{6}-[0-9a-f]{8}\\.json"))) << files[0];
  EXPECT_EQ(mode(bugDir()), 0700u);
  EXPECT_EQ(mode(bugDir() + "/" + files[0]), 0600u);
  nlohmann::json kept = nlohmann::json::parse(std::ifstream(bugDir() + "/" + files[0]));
  EXPECT_EQ(kept["box"], "mybox");
  EXPECT_EQ(kept["v"], 1);

  auto back = env->startDevService();
  ASSERT_TRUE(back) << back.error().text();
  // The same client is pointed at the new service, as a console that stays open would see it
  // return.
  c->server = (*back)->url();
  std::string second = bugReport(*c, ctx, report("second"), "mybox");
  ASSERT_EQ(second.rfind("\x1b]7712;id=br_", 0), 0u) << second;
  // The post starts a flush of its own in the background.
  for (int i = 0; i < 250 && queued() != std::vector<std::string>{".flush.lock"}; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Background work ends before the checks, so no flush changes the folder or the service while
  // they run. The loop above waits at most 250 times 20 ms, five seconds.
  c->tasks->stop();
  EXPECT_EQ(queued(), std::vector<std::string>{".flush.lock"});
  auto got = reports(**back);
  ASSERT_EQ(got.size(), 2u);
  // The new report is posted directly and the flush follows it, so the older report arrives
  // second.
  EXPECT_EQ(got[0]["report"]["message"], "second");
  EXPECT_EQ(got[1]["report"]["message"], "first");
  // A posted report leaves a copy under sent, named by the id the service gave it.
  EXPECT_TRUE(fs::exists(bugDir() + "/sent/" + got[1]["id"].get<std::string>() + ".json"));
}

TEST_F(BugQueue, TwoFlushesAtOncePostEachReportOnce) {
  auto svc = env->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  for (int i = 0; i < 8; i++) ASSERT_TRUE(saveBug(nlohmann::json{{"message", "r" + std::to_string(i)}}.dump()));
  // The name ends in .json like a report's but lacks the time and hex digits, so the flush must
  // not post or remove it.
  std::ofstream(bugDir() + "/notes.json") << "my own notes, not a report\n";
  auto a = clientFor((*svc)->url()), b = clientFor((*svc)->url());
  bugFlush fa, fb;
  std::thread ta([&] { fa = flushBugQueue(*a, base::Context::background()); });
  std::thread tb([&] { fb = flushBugQueue(*b, base::Context::background()); });
  ta.join();
  tb.join();
  // Only the sum is fixed: how the eight are split between the two flushes depends on timing.
  EXPECT_EQ(fa.posted + fb.posted, 8);
  EXPECT_EQ(reports(**svc).size(), 8u);
  // Anything else in the folder stays where it is, and the flush says so.
  EXPECT_EQ(queued(), (std::vector<std::string>{".flush.lock", "notes.json"}));
  // Either flush may be the one that meets the foreign file, so one error from the two is enough.
  ASSERT_TRUE(fa.err || fb.err);
  std::string said = (fa.err ? fa.err : fb.err).text();
  EXPECT_NE(said.find(bugDir() + "/notes.json"), std::string::npos) << said;
}

// A service that keeps every report it is sent and answers slowly, so that flushes are called
// off while their post is still on its way.
class slowService {
 public:
  slowService() {
    // Port 0 lets the system pick a free one, which is read back for url().
    auto l = plat::tcpListen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listen_ = std::move(*l);
    port_ = plat::localPort(listen_.get());
    thread_ = std::jthread([this] {
      for (;;) {
        auto c = plat::tcpAccept(listen_.get());
        // The stop flag is looked at after accept returns, because the destructor wakes a waiting
        // accept by shutting the socket down.
        if (!c || stop_) return;
        std::lock_guard lk(mu_);
        // The shared pointer lives in the thread's function, so the connection stays open for as
        // long as it is being served.
        conns_.emplace_back([this, fd = std::make_shared<plat::Fd>(std::move(*c))] { serve(fd->get()); });
      }
    });
  }
  ~slowService() {
    // Set before the shutdown, so that the woken accept finds it true and the thread ends.
    stop_ = true;
    plat::shutdownBoth(listen_.get());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int kept() const { return kept_.load(); }

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    size_t head = std::string::npos;
    // Reads until the headers and the whole body are in. With the blank line found at 100 and a
    // length of 20, that is 124 bytes.
    while ((head = in.find("\r\n\r\n")) == std::string::npos || in.size() < head + 4 + bodyLength(in, head)) {
      auto r = plat::recvSome(fd, buf, sizeof buf);
      if (r.err || r.n == 0) return;
      in.append(buf, static_cast<size_t>(r.n));
    }
    // Counted before the delay, so a report counts even when its sender gives up waiting for the
    // answer.
    int n = kept_.fetch_add(1) + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string body = R"({"id":"br_)" + std::to_string(n) + R"(","url":"u"})";
    std::string reply =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // One send may take only part of the reply, so the loop goes on from where it stopped.
    for (size_t at = 0; at < reply.size();) {
      auto w = plat::sendSome(fd, reply.data() + at, reply.size() - at);
      if (w.err) return;
      at += static_cast<size_t>(w.n);
    }
  }
  static size_t bodyLength(const std::string& in, size_t head) {
    std::string h = in.substr(0, head);
    // Header names may come in any case, so they are compared in lower case. The 15 skipped below
    // is the length of "content-length:"; stoul passes over the blank and stops at the line's end.
    for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = h.find("content-length:");
    return at == std::string::npos ? 0 : std::stoul(h.substr(at + 15));
  }
  plat::Fd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> kept_{0};
  // Each connection's thread uses this object, so they end before it does: the accepting
  // thread is joined first, then these.
  std::mutex mu_;
  std::vector<std::jthread> conns_;
  std::jthread thread_;
};

// Six consoles start and end while their flushes post: each queued report reaches the service
// once, and a report claimed by a process that has gone is queued again.
TEST_F(BugQueue, FlushesCalledOffMidPostStillPostEachReportOnce) {
  slowService svc;
  constexpr int kReports = 6;
  for (int i = 0; i < kReports; i++) ASSERT_TRUE(saveBug(nlohmann::json{{"message", "r" + std::to_string(i)}}.dump()));
  // A report a crashed flush had claimed.
  auto gone = env->start("true", {});
  ASSERT_TRUE(gone);
  // The number of a process that has already ended, taken so that the claim below belongs to
  // nobody alive.
  int deadPid = (*gone)->pid();
  (*gone)->wait(std::chrono::seconds(30));
  // A claim folder carries the process number of the flush that made it, which is how a later
  // flush can tell that its owner is gone.
  std::string stale = bugDir() + "/.posting-" + std::to_string(deadPid);
  fs::create_directories(stale);
  std::ofstream(stale + "/20200101-000000-00000000.json") << nlohmann::json{{"message", "stale"}}.dump();

  std::vector<std::unique_ptr<client>> clients;
  std::vector<std::jthread> consoles;
  for (int i = 0; i < 6; i++) clients.push_back(clientFor(svc.url()));
  for (int i = 0; i < 6; i++)
    consoles.emplace_back([&, i] {
      // Shorter than the service's 400 ms delay, so the deadline passes while a post is waiting
      // for its answer.
      auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(150));
      flushBugQueue(*clients[static_cast<size_t>(i)], ctx);
      cancel();
    });
  // Destroying the jthreads joins them, so all six flushes have returned before the last one
  // starts.
  consoles.clear();
  auto last = clientFor(svc.url());
  // Has no deadline and posts whatever the interrupted flushes left.
  flushBugQueue(*last, base::Context::background());
  // Six saved reports and the stale one make seven; a higher count would mean that a report was
  // posted twice.
  EXPECT_EQ(svc.kept(), kReports + 1);
  EXPECT_EQ(queued(), std::vector<std::string>{".flush.lock"});
  EXPECT_FALSE(fs::exists(stale));
  size_t sent = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(bugDir() + "/sent")) sent++;
  EXPECT_EQ(sent, static_cast<size_t>(kReports + 1));
}

TEST_F(BugQueue, ARefusedReportStopsTheFlushAtItsPlace) {
  auto svc = env->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  // Kept one second apart each: names sort by the time they were kept.
  ASSERT_TRUE(saveBug("{}"));
  for (const auto& f : queued()) fs::remove(bugDir() + "/" + f);
  for (int i = 0; i < 3; i++)
    std::ofstream(bugDir() + "/20260101-00000" + std::to_string(i) + "-0000000a.json")
        << nlohmann::json{{"message", "r" + std::to_string(i)}}.dump();
  auto c = clientFor((*svc)->url());
  // The next post to this path is refused once with 400, and those after it go through.
  auto r = (*svc)->post("/_dev/fail", R"({"path":"/api/bug-reports","status":400,"times":1})");
  ASSERT_TRUE(r && r->status == 200);
  // The refusal of the oldest report ends the flush, and the two behind it are not tried. Skipping
  // ahead would break the order checked at the end.
  EXPECT_EQ(flushBugQueue(*c, base::Context::background()).posted, 0);
  EXPECT_EQ(queued().size(), 4u);  // three reports and the lock
  EXPECT_EQ(flushBugQueue(*c, base::Context::background()).posted, 3);
  auto got = reports(**svc);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i]["report"]["message"], "r" + std::to_string(i));
}

}  // namespace
}  // namespace vxm
