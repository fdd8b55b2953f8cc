// Replies a hostile peer would send, through the real vxm: deep documents from the model and
// from the service, and kills at bad moments of a login's life.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "harness/harness.h"
#include "plat/signals.h"

namespace vxmtest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string deepArrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Hostile, DeepToolCallIsRefusedToTheModelAsMalformed) {
  auto w = startDevWorld("vxa_test_token");
  std::string dir = w.env->root() + "/proj";
  fs::create_directories(dir);
  // 100 KB of nested arrays inside the request block.
  json steps = {{{"kind", "text"}, {"payload", "On it.\n[TOOLCALL]\n" + deepArrays(50000) + "\n[/TOOLCALL]\n"}},
                {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}};
  auto q = w.svc->post("/_dev/box/turns", json{{"steps", steps}}.dump());
  ASSERT_TRUE(q && q->status == 200);
  auto r = w.env->vxm({"-p", "--host", "--cwd", dir, "go"});
  EXPECT_EQ(r.exit.signal, 0);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // The model's next turn is the refusal.
  auto box = w.svc->get("/_dev/box");
  ASSERT_TRUE(box);
  std::vector<std::string> sent;
  json state = json::parse(box->body);
  for (auto& f : state["received"])
    if (f["verb"] == "TURN") sent.push_back(f["payload"]);
  ASSERT_EQ(sent.size(), 2u) << r.err;
  EXPECT_NE(sent[1].find("\"ok\":false"), std::string::npos) << sent[1];
  EXPECT_NE(sent[1].find("invalid_json"), std::string::npos) << sent[1];
}

TEST(Hostile, DeepAccountReplyIsAClearError) {
  auto srv = RawServer::start([](const RawConn& c, std::stop_token) {
    if (c.path() == "/api/me") c.reply(200, "{\"user\":" + deepArrays(200000) + "}");
    else c.reply(200, R"({"state":"ok","message":"","retry_in":0})");
  });
  ASSERT_TRUE(srv) << srv.error().text();
  auto env = TestEnv::create();
  ASSERT_TRUE(env);
  (*env)->set("VEXMOOR_URL", (*srv)->url());
  (*env)->set("VEXMOOR_TOKEN", "vxa_fixed");
  for (bool asJSON : {true, false}) {
    std::vector<std::string> args = {"whoami"};
    if (asJSON) args.push_back("--json");
    auto r = (*env)->vxm(args);
    EXPECT_EQ(r.exit.signal, 0);
    EXPECT_EQ(r.exit.code, 1) << r.err;
    EXPECT_NE(r.err.find("nested deeper than 512 levels"), std::string::npos) << r.err;
    if (asJSON) {
      auto v = base::jsonParse(r.out);
      ASSERT_TRUE(v) << r.out;
      EXPECT_NE((*v)["error"]["message"].get<std::string>().find("nested deeper"), std::string::npos) << r.out;
    }
  }
}

TEST(Hostile, OversizedAccountReplyIsSaidToBeTooLarge) {
  auto srv = RawServer::start([](const RawConn& c, std::stop_token) {
    if (c.path() == "/api/me") c.reply(200, R"({"user":"u","pad":")" + std::string(2 << 20, 'a') + "\"}");
    else c.reply(200, R"({"state":"ok","message":"","retry_in":0})");
  });
  ASSERT_TRUE(srv) << srv.error().text();
  auto env = TestEnv::create();
  ASSERT_TRUE(env);
  (*env)->set("VEXMOOR_URL", (*srv)->url());
  (*env)->set("VEXMOOR_TOKEN", "vxa_fixed");
  auto r = (*env)->vxm({"whoami"});
  EXPECT_EQ(r.exit.code, 1) << r.err;
  EXPECT_NE(r.err.find("the reply of /api/me is larger than 1 MiB"), std::string::npos) << r.err;
}

// A signed-in terminal (the default, protected store) whose every access token the service
// hands out already expired, so each `vxm token` refreshes.
struct RefreshWorld {
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<DevService> svc;

  static RefreshWorld start() {
    RefreshWorld w;
    auto e = TestEnv::create();
    EXPECT_TRUE(e);
    w.env = std::move(*e);
    auto s = w.env->startDevService();
    EXPECT_TRUE(s);
    w.svc = std::move(*s);
    for (const char* k : {"VXM_LOGIN_NO_READY", "VXM_NO_GIT_SETUP", "VXM_NO_BROWSER", "VXM_NO_SERVICE_CHECK"})
      w.env->set(k, "1");
    // The login's own token has less than a minute left: it counts as expired.
    auto ttl = w.svc->post("/_dev/tokens", R"({"access_ttl_s":30})");
    EXPECT_TRUE(ttl && ttl->status == 200);
    auto child = w.env->start(binPath("vxm"), {"login", "--device", "--json", "--no-remote"});
    EXPECT_TRUE(child);
    EXPECT_TRUE((*child)->waitOut("\n", 60s));
    auto first = base::jsonParse((*child)->out().substr(0, (*child)->out().find('\n')));
    EXPECT_TRUE(first && first->contains("user_code")) << (*child)->out();
    auto ok = w.svc->post("/_dev/device/approve", json{{"user_code", (*first)["user_code"]}}.dump());
    EXPECT_TRUE(ok && ok->status == 200);
    EXPECT_EQ((*child)->wait(20s).code, 0) << (*child)->err();
    // Later grants are expired at once, so each `vxm token` refreshes.
    auto t = w.svc->post("/_dev/tokens", R"({"access_ttl_s":0})");
    EXPECT_TRUE(t && t->status == 200);
    return w;
  }
};

TEST(Hostile, KillsDuringTokenRefreshLoseNoLogin) {
  auto w = RefreshWorld::start();
  // How long one refreshing run takes, so the kills land all over it.
  auto t0 = std::chrono::steady_clock::now();
  auto first = w.env->vxm({"token"});
  ASSERT_EQ(first.exit.code, 0) << first.err;
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  uint64_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  auto refreshes = [&w] {
    auto log = w.svc->log();
    size_t n = 0;
    if (log)
      for (const auto& e : *log) n += e["path"] == "/api/cli/refresh";
    return n;
  };
  // At least 30 kills must fall after the refresh request went out (the rest come before
  // it). How many of a hundred do depends on how loaded the machine is, so the trials go on,
  // up to 400, until 30 did.
  int lost = 0, i = 0;
  for (; i < 400 && !lost && (i < 100 || refreshes() < 30); i++) {
    auto c = w.env->start(binPath("vxm"), {"token"});
    ASSERT_TRUE(c);
    std::this_thread::sleep_for(std::chrono::microseconds(next() % static_cast<uint64_t>(span.count() + 1)));
    (*c)->signal(plat::sigKill);
    (*c)->wait(10s);
    // Every tenth trial a whole run shows the login still works.
    if (i % 10 == 9) {
      auto r = w.env->vxm({"token"});
      if (r.exit.code != 0) lost++;
      EXPECT_EQ(r.exit.code, 0) << "after trial " << i << ": " << r.err;
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_GE(refreshes(), 30u) << "after " << i << " trials";
}

TEST(Hostile, StaleTemporaryLoginFilesGoAtTheNextSave) {
  auto w = RefreshWorld::start();
  std::string cfg = w.env->configDir();
  ASSERT_TRUE(fs::exists(cfg + "/credentials.dpapi"));
  // 4194305 is above the highest pid the kernel hands out, so no process owns it.
  const std::string dead = cfg + "/credentials.dpapi.tmp4194305.0", mine = cfg + "/credentials.dpapi.tmp1.0",
                    other = cfg + "/credentials.dpapi.tmpnotours", leftover = cfg + "/credentials.dpapi.tmp4194305.7";
  for (const auto& p : {dead, mine, other, leftover}) ASSERT_FALSE(base::writeFileAtomic(p + "x", "sealed"));
  for (const auto& p : {dead, mine, other, leftover}) fs::rename(p + "x", p);
  auto r = w.env->vxm({"token"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(mine));  // pid 1 runs: its writer may be about to rename
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace vxmtest
