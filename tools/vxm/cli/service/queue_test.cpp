// The console's offline queue on real folders and a real devservice that goes away and comes
// back: what cannot be posted is kept owner-only, later flushes post it once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/codec.h"
#include "base/io.h"
#include "bug.h"
#include "core/client.h"
#include "harness/harness.h"
#include "harness/home_world.h"
#include "plat/nofollow.h"
#include "service/service.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

class BugQueue : public vxmtest::HomeWorld {
 protected:
  BugQueue() : HomeWorld("vxm-bugqueue-", {}) {}

  void SetUp() override {
    HomeWorld::SetUp();
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e);
    env = std::move(*e);
  }

  std::unique_ptr<client> clientFor(const std::string& server) {
    auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                           std::make_shared<base::BufferWriter>());
    c->server = server;
    c->fixedToken = "vxa_test_token";
    return c;
  }

  std::vector<std::string> queued() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bugDir(), ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  nlohmann::json reports(vxmtest::DevService& svc) {
    auto r = svc.get("/_dev/service-cmds");
    EXPECT_TRUE(r && r->status == 200);
    return r ? nlohmann::json::parse(r->body)["bugs"] : nlohmann::json();
  }

  static std::string report(const std::string& message) {
    return base::encodeBase64(nlohmann::json{{"message", message}, {"buffer", "screen"}}.dump());
  }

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
  std::string gone = (*svc)->url();
  (*svc)->stop();

  // A queue folder someone made readable to others is made private again.
  fs::create_directories(bugDir());
  fs::permissions(bugDir(), fs::perms(0755));
  auto c = clientFor(gone);
  auto ctx = base::Context::background();
  std::string first = bugReport(*c, ctx, report("first"), "mybox");
  ASSERT_EQ(first.rfind("\x1b]7712;saved=", 0), 0u) << first;
  EXPECT_NE(first.find(";why=Vexmoor could not be reached\x1b\\"), std::string::npos) << first;
  auto files = queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("[0-9]{8}-[0-9]{6}-[0-9a-f]{8}\\.json"))) << files[0];
  EXPECT_EQ(mode(bugDir()), 0700u);
  EXPECT_EQ(mode(bugDir() + "/" + files[0]), 0600u);
  nlohmann::json kept = nlohmann::json::parse(std::ifstream(bugDir() + "/" + files[0]));
  EXPECT_EQ(kept["box"], "mybox");
  EXPECT_EQ(kept["v"], 1);

  auto back = env->startDevService();
  ASSERT_TRUE(back) << back.error().text();
  c->server = (*back)->url();
  std::string second = bugReport(*c, ctx, report("second"), "mybox");
  ASSERT_EQ(second.rfind("\x1b]7712;id=br_", 0), 0u) << second;
  // The post starts a flush of its own in the background.
  for (int i = 0; i < 250 && queued() != std::vector<std::string>{".flush.lock"}; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c->tasks->stop();
  EXPECT_EQ(queued(), std::vector<std::string>{".flush.lock"});
  auto got = reports(**back);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["report"]["message"], "second");
  EXPECT_EQ(got[1]["report"]["message"], "first");
  EXPECT_TRUE(fs::exists(bugDir() + "/sent/" + got[1]["id"].get<std::string>() + ".json"));
}

TEST_F(BugQueue, TwoFlushesAtOncePostEachReportOnce) {
  auto svc = env->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  for (int i = 0; i < 8; i++) ASSERT_TRUE(saveBug(nlohmann::json{{"message", "r" + std::to_string(i)}}.dump()));
  std::ofstream(bugDir() + "/notes.json") << "my own notes, not a report\n";
  auto a = clientFor((*svc)->url()), b = clientFor((*svc)->url());
  bugFlush fa, fb;
  std::thread ta([&] { fa = flushBugQueue(*a, base::Context::background()); });
  std::thread tb([&] { fb = flushBugQueue(*b, base::Context::background()); });
  ta.join();
  tb.join();
  EXPECT_EQ(fa.posted + fb.posted, 8);
  EXPECT_EQ(reports(**svc).size(), 8u);
  // Anything else in the folder stays where it is, and the flush says so.
  EXPECT_EQ(queued(), (std::vector<std::string>{".flush.lock", "notes.json"}));
  ASSERT_TRUE(fa.err || fb.err);
  std::string said = (fa.err ? fa.err : fb.err).text();
  EXPECT_NE(said.find(bugDir() + "/notes.json"), std::string::npos) << said;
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
  auto r = (*svc)->post("/_dev/fail", R"({"path":"/api/bug-reports","status":400,"times":1})");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(flushBugQueue(*c, base::Context::background()).posted, 0);
  EXPECT_EQ(queued().size(), 4u);  // three reports and the lock
  EXPECT_EQ(flushBugQueue(*c, base::Context::background()).posted, 3);
  auto got = reports(**svc);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i]["report"]["message"], "r" + std::to_string(i));
}

}  // namespace
}  // namespace vxm
