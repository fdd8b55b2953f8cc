// `vxm desk log` over the desktop side's own log files, and a keeper that is handed over the
// tabs of an image before it: it refuses and takes the hand-over file away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/harness.h"

namespace {

namespace fs = std::filesystem;
using vxmtest::TestEnv;

class DeskDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    state = env->root() + "/zezaze";
    fs::create_directories(state);
    env->set("VEXMOOR_ZEZAZE_DIR", state);
  }
  std::unique_ptr<TestEnv> env;
  std::string state;
};

TEST_F(DeskDiag, TheKeeperLogIsShownWithItsTokensMasked) {
  {
    std::ofstream f(state + "/keeper.log");
    for (int i = 0; i < 10; i++) f << "10:00:00.000 keeper 7: line " << i << "\n";
    f << "10:00:01.000 keeper 7: call with Authorization: Bearer vxa_0123456789abcdef\n";
  }
  auto r = env->vxm({"desk", "log", "--file", "keeper", "--tail", "5"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto lines = vxmtest::lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "== keeper " + state + "/keeper.log (last 5 lines)");
  EXPECT_EQ(lines[1], "10:00:00.000 keeper 7: line 6");
  EXPECT_EQ(lines[5], "10:00:01.000 keeper 7: call with Authorization: Bearer ***");
  EXPECT_EQ(r.out.find("0123456789abcdef"), std::string::npos);

  auto bad = env->vxm({"desk", "log", "--file", "nope"});
  EXPECT_NE(bad.exit.code, 0);
  EXPECT_EQ(bad.err.rfind("vxm desk log: no log \"nope\"\n", 0), 0u) << bad.err;
}

TEST_F(DeskDiag, TheSidebarCommandSaysWhyNoHostAnswers) {
  env->set("VEXMOOR_XD_DIR", env->root() + "/xd");
  env->set("VEXMOOR_XD", "0");
  auto off = env->vxm({"desk", "sidebar", "--wait", "1"});
  EXPECT_EQ(off.exit.code, 1);
  EXPECT_EQ(off.err, "agent sessions are off on this computer: vxm xd on, then restart Vexmoor Desktop\n");
  env->set("VEXMOOR_XD", "1");
  auto none = env->vxm({"desk", "sidebar", "--wait", "1"});
  EXPECT_EQ(none.exit.code, 1);
  EXPECT_EQ(none.err.rfind("Vexmoor Desktop is not serving agent tabs here (is it open?): ", 0), 0u) << none.err;
  auto bad = env->vxm({"desk", "sidebar", "--bogus"});
  EXPECT_EQ(bad.exit.code, 1);
  EXPECT_EQ(bad.err.rfind("vxm desk sidebar: unexpected \"--bogus\"\nvxm desk sidebar [--json] [--wait S]\n", 0), 0u)
      << bad.err;
}

TEST_F(DeskDiag, AHandedOverKeeperRefusesAndTakesTheFileAway) {
  struct Case {
    std::string body, said;
  } cases[] = {
      {R"({"v":1,"from":"old","tabs":[]})", "handover from the image before: no exec on Linux"},
      {"not json", "handover from the image before: "},
  };
  for (const auto& c : cases) {
    std::string f = env->root() + "/handover.json";
    std::ofstream(f) << c.body;
    env->set("VXM_DESK_KEEPER", "1");
    env->set("VXM_DESK_HANDOVER", f);
    auto r = env->vxm({"desk-host"});
    EXPECT_NE(r.exit.code, 0) << c.body;
    EXPECT_FALSE(fs::exists(f)) << c.body;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    if (c.body == "not json") {
      EXPECT_EQ((r.out + r.err).find("no exec"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
