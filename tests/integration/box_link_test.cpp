// The box link through the real vxm and the devservice's scripted box: pipe, relay, ready,
// the upgrade's retries, and the chat subcommands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "harness/harness.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/signals.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxmtest::TestEnv;

struct World {
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;

  // Posts an admin body and expects 200.
  void script(const std::string& target, const std::string& body) {
    auto r = svc->post(target, body);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  nlohmann::json box() {
    auto r = svc->get("/_dev/box");
    EXPECT_TRUE(r && r->status == 200);
    auto j = base::jsonParse(r ? r->body : "{}");
    return j ? *j : nlohmann::json();
  }
};

World newWorld() {
  World w;
  auto env = TestEnv::create();
  EXPECT_TRUE(env) << env.error().text();
  w.env = std::move(*env);
  auto svc = w.env->startDevService();
  EXPECT_TRUE(svc) << svc.error().text();
  w.svc = std::move(*svc);
  w.env->set("VEXMOOR_TOKEN", "tok-1");
  return w;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

TEST(BoxLink, PipeSpeaksToTheBoxAndEndsWhenItIsQuiet) {
  World w = newWorld();
  auto start = std::chrono::steady_clock::now();
  auto r = w.env->vxm({"pipe"}, "HELLO proto=1 client=t\nLIST\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "OK ext=attach-replay0,steps\nOK n=0\n");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
  // The upgrade as the service saw it.
  auto log = w.svc->log();
  ASSERT_TRUE(log);
  bool seen = false;
  for (auto& e : *log) {
    if (e["path"] != "/vxm/v1/connect?proto=vxmd1") continue;
    seen = true;
    EXPECT_EQ(e["headers"]["authorization"], "Bearer tok-1");
    EXPECT_EQ(e["headers"]["upgrade"], "vxm-stream/1");
    EXPECT_EQ(e["headers"]["connection"], "Upgrade");
    EXPECT_TRUE(e["headers"].contains("vxm-hello"));
    EXPECT_EQ(e["headers"]["user-agent"].get<std::string>().find("vxm/"), 0u);
  }
  EXPECT_TRUE(seen);
}

TEST(BoxLink, PipeEndsAtOnceWhenTheBoxCloses) {
  World w = newWorld();
  // The box cuts the stream right after its HELLO answer while our input stays open.
  w.script("/_dev/box", R"({"drops":[28]})");
  auto child = w.env->start(vxmtest::binPath("vxm"), {"pipe"});
  ASSERT_TRUE(child);
  ASSERT_FALSE((*child)->write("HELLO proto=1 client=t\n"));
  auto ex = (*child)->wait(5s);
  EXPECT_FALSE(ex.timedOut);
  EXPECT_EQ(ex.code, 0) << (*child)->err();
  EXPECT_EQ((*child)->out(), "OK ext=attach-replay0,steps\n");
}

TEST(BoxLink, ReadyReportsEachProgressTextOnce) {
  World w = newWorld();
  w.script("/_dev/box", R"({"ready":["installing tools","installing tools"]})");
  auto r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Checking your box (its first start takes about a minute)...\n"
            "Preparing your box: installing tools\n"
            "Your box is ready.\n");
}

TEST(BoxLink, ReadyCases) {
  struct Case {
    const char* name;
    const char* script;
    std::string out;
    int code;
    std::string err;
  };
  const std::string head = "Checking your box (its first start takes about a minute)...\n";
  std::vector<Case> cases = {
      {"box without READY", R"({"ready_code":"unknown"})", head + "Your box is ready.\n", 0, ""},
      {"box still starting", R"({"upgrade":[{"status":503,"error":"starting"}]})",
       head + "Preparing your box: your box is starting\nYour box is ready.\n", 0, ""},
      {"unexpected code", R"({"ready_code":"broken"})", head, 1, "vxm: your box is not ready: ready is not known here\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w = newWorld();
    w.script("/_dev/box", c.script);
    auto r = w.env->vxm({"ready"});
    EXPECT_EQ(r.exit.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
  }
}

TEST(BoxLink, SigtermWhileReadyWaitsExits143) {
  World w = newWorld();
  w.script("/_dev/box", R"({"ready":["a","b","c","d","e","f","g","h"]})");
  auto child = w.env->start(vxmtest::binPath("vxm"), {"ready"});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->waitOut("Preparing your box: a\n", 5s));
  (*child)->signal(plat::sigTerm);
  auto ex = (*child)->wait(5s);
  EXPECT_FALSE(ex.timedOut);
  EXPECT_EQ(ex.code, 143);
}

TEST(BoxLink, BackendTroubleIsWaitedOutWithOneLine) {
  World w = newWorld();
  w.script("/_dev/box", R"({"upgrade":[{"status":503,"error":"backend","message":"Your box is waking up.","times":2}]})");
  auto r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "vxm: Your box is waking up; waiting, and what you sent is kept\n"), 1u) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - 19), "Your box is ready.\n");
}

TEST(BoxLink, QuietGatewayErrorEndsAtOnce) {
  World w = newWorld();
  w.script("/_dev/box", R"({"upgrade":[{"status":502,"error":"nobox"}]})");
  auto r = w.env->vxm({"pipe"}, "");
  EXPECT_EQ(r.exit.code, 8) << r.err;
  EXPECT_EQ(r.err, "vxm: nobox\n");
}

TEST(BoxLink, UnreachableServiceFailsWithZeroWait) {
  World w = newWorld();
  w.env->set("VEXMOOR_URL", "http://127.0.0.1:1");
  w.env->set("VXM_UPDATE_WAIT_S", "0");
  auto r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 8) << r.err;
  EXPECT_NE(r.err.find("vxm: could not reach http://127.0.0.1:1: dial tcp 127.0.0.1:1:"), std::string::npos) << r.err;
}

TEST(BoxLink, RefusedTokenIsRetriedOnceWithAnother) {
  World w = newWorld();
  // A fixed token is never refreshed, so this runs on a stored login from the device sign-in.
  w.env->unset("VEXMOOR_TOKEN");
  w.env->set("VXM_LOGIN_NO_READY", "1");
  w.env->set("VXM_NO_GIT_SETUP", "1");
  auto login = w.env->start(vxmtest::binPath("vxm"), {"login", "--device", "--json"});
  ASSERT_TRUE(login);
  ASSERT_TRUE((*login)->waitOut("\n", 10s)) << (*login)->err();
  std::string out = (*login)->out();
  auto first = base::jsonParse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(first && first->contains("user_code")) << out;
  w.script("/_dev/device/approve", nlohmann::json({{"user_code", (*first)["user_code"]}}).dump());
  ASSERT_EQ((*login)->wait(20s).code, 0) << (*login)->err();

  w.script("/_dev/box", R"({"upgrade":[{"status":401,"error":"unauthorized"}]})");
  auto r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto tokens = w.box()["upgrade_tokens"];
  ASSERT_EQ(tokens.size(), 2u) << tokens.dump();
  EXPECT_NE(tokens[0], tokens[1]);

  // Refused twice: the service's error, exit 3.
  w.script("/_dev/box", R"({"upgrade":[{"status":401,"error":"unauthorized","times":2}]})");
  r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 3) << r.err;
}

}  // namespace
