/*
 * Checks the push notices from the body's fields up to a real request. The first three tests call
 * the body, timing and project name functions directly, with made-up clock values in place of
 * waiting. The last one starts a development service and reads back what it received. The switches
 * are environment variables and the turn times are static, both shared by the whole process, so
 * the tests unset the variables they set and use device names of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/push.h"
#include "base/json.h"
#include "core/client.h"
#include "core/service.h"
#include "harness/harness.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

TEST(XdPushNotice, TheBodyOfEachKind) {
  xdNotice ask{.session = "t3",
               .sid = "s1",
               .title = "Fix",
               .kind = "ask",
               .text = "7\tBash\t  rm -rf build \n",
               .provider = "claude"};
  auto b = xdNoticeBody(ask, 1700000000);
  EXPECT_EQ(b["req"], 7);
  EXPECT_EQ(b["tool"], "Bash");
  EXPECT_EQ(b["text"], "rm -rf build");
  EXPECT_EQ(b["device"], "");
  EXPECT_EQ(b["device_name"], xdHostName());
  EXPECT_EQ(b["project"], "");
  EXPECT_EQ(b["at"], 1700000000);
  // Collecting the keys in order pins their sequence as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "device", "device_name", "sid", "title", "kind", "text", "tool",
                                            "req", "provider", "project", "at"}));

  // An id that is not a number still splits the text but gives req 0, while a single tab splits
  // nothing.
  xdNotice odd = ask;
  odd.text = "x7\tBash\tls";
  EXPECT_EQ(xdNoticeBody(odd, 0)["req"], 0);
  odd.text = "only one\ttab";
  EXPECT_EQ(xdNoticeBody(odd, 0)["text"], "only one\ttab");
  EXPECT_EQ(xdNoticeBody(odd, 0)["tool"], "");

  std::string e = "\xc3\xa9";
  xdNotice turn{.session = "t3", .kind = "turn"};
  // The 500 characters take 1000 bytes. A limit counted in bytes would leave 300 here, and could
  // split a character.
  for (int i = 0; i < 500; i++) turn.text += e;
  std::string cut = xdNoticeBody(turn, 0)["text"];
  EXPECT_EQ(cut.size(), 600u);  // 300 characters of two bytes
  turn.deviceName = "desk";
  EXPECT_EQ(xdNoticeBody(turn, 0)["device_name"], "desk");
}

TEST(XdPushNotice, TurnsOfOneSessionAreHeldBackForTwentySeconds) {
  plat::setEnv("VEXMOOR_XD", "1");
  xdNotice turn{.session = "t1", .device = "d-hold", .kind = "turn"};
  // The second turn comes 5 seconds after the first and is held; the third comes 21 seconds after
  // the first, past the gap of 20.
  EXPECT_TRUE(xdPushDue(turn, 1000000));
  EXPECT_FALSE(xdPushDue(turn, 1005000));
  EXPECT_TRUE(xdPushDue(turn, 1021000));
  xdNotice other = turn;
  other.session = "t2";
  // Another session has its own gap, so it is due at the very time the first one was held.
  EXPECT_TRUE(xdPushDue(other, 1005000));
  xdNotice ask = turn;
  ask.kind = "ask";
  // Asks are not spaced out: two of them a millisecond apart both go.
  EXPECT_TRUE(xdPushDue(ask, 1021001));
  EXPECT_TRUE(xdPushDue(ask, 1021002));

  plat::setEnv("VEXMOOR_XD_PUSH", "0");
  // An ask is used here because no gap could hold it back, so only the switch can explain the
  // refusal.
  EXPECT_FALSE(xdPushDue(ask, 1021003));
  plat::unsetEnv("VEXMOOR_XD_PUSH");
  plat::setEnv("VEXMOOR_XD", "0");
  EXPECT_FALSE(xdPushDue(ask, 1021004));
  plat::unsetEnv("VEXMOOR_XD");
}

TEST(XdPushNotice, ProjectNames) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/project-").value_or("");
  fs::create_directories(dir + "/app/.git");
  fs::create_directories(dir + "/app/src/deep");
  fs::create_directories(dir + "/loose/work");
  // The climb from deep passes src and stops at app, which holds .git.
  EXPECT_EQ(xdProjectName(dir + "/app/src/deep"), "app");
  EXPECT_EQ(xdProjectName(dir + "/app/src/deep/"), "app");
  // This result needs a temporary folder with no .git in it or above it; otherwise that folder's
  // name would come back.
  EXPECT_EQ(xdProjectName(dir + "/loose/work"), "work");
  EXPECT_EQ(xdProjectName(""), "");
  EXPECT_EQ(xdProjectName("/"), "");
  fs::remove_all(dir);
}

TEST(XdPushNotice, ANoticeReachesTheServiceWithTheClientsToken) {
  if (plat::getEnv("VXM_TEST_BIN").empty()) GTEST_SKIP() << "VXM_TEST_BIN is not set";
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env) << env.error().text();
  auto svc = (*env)->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  c->server = (*svc)->url();
  // A fixed token spares the test a sign-in and gives the header check below a known value.
  c->fixedToken = "tok";
  // The lambda returns a value, so it can only use EXPECT; ASSERT needs a void function. A failed
  // fetch is reported and then read as an empty list.
  auto notices = [&] {
    auto r = (*svc)->get("/_dev/xd/notices");
    EXPECT_TRUE(r);
    auto j = base::jsonParse(r ? r->body : "[]");
    return j ? *j : nlohmann::json::array();
  };
  xdNotice ask{.session = "t2", .device = "d-svc", .kind = "ask", .text = "4\tBash\tls -la", .provider = "claude"};
  plat::setEnv("VEXMOOR_XD", "1");
  // The same notice is pushed first with the switch off and then on, so the single entry found
  // later must come from the second call.
  plat::setEnv("VEXMOOR_XD_PUSH", "0");
  xdPush(c.get(), ask);
  EXPECT_TRUE(notices().empty());
  plat::unsetEnv("VEXMOOR_XD_PUSH");
  xdPush(c.get(), ask);
  plat::unsetEnv("VEXMOOR_XD");
  auto got = notices();
  // This has to stop the test on failure, since the lines below index the first entry.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["session"], "t2");
  EXPECT_EQ(got[0]["req"], 4);
  EXPECT_EQ(got[0]["tool"], "Bash");
  EXPECT_EQ(got[0]["text"], "ls -la");
  bool seen = false;
  auto lg = (*svc)->log();
  ASSERT_TRUE(lg);
  for (auto& r : *lg) {
    // The log can hold other requests too, so only those to the notice path are checked.
    if (r["path"] != "/vxm/v1/xd/notify") continue;
    seen = true;
    EXPECT_EQ(r["method"], "POST");
    auto h = r["headers"];
    EXPECT_EQ(h.value("authorization", ""), "Bearer tok");
    EXPECT_EQ(h.value("user-agent", ""), userAgent());
    EXPECT_EQ(h.value("content-type", ""), "application/json");
  }
  // Without this the test would pass even if the loop had met no matching request.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vxm
