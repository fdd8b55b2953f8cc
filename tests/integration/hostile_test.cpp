// Replies a hostile peer would send, through the real vxm: deep documents from the model and
// from the service, and kills at bad moments of a login's life.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json.h"
#include "harness/harness.h"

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
  for (auto& f : json::parse(box->body)["received"])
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

}  // namespace
}  // namespace vxmtest
