// The chat's service settings as a person uses them: `vxm narration` against the devservice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/harness.h"

namespace {

using vxmtest::TestEnv;

struct World {
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;
};

World startWorld() {
  World w;
  auto env = TestEnv::create();
  EXPECT_TRUE(env) << env.error().text();
  w.env = std::move(*env);
  auto svc = w.env->startDevService();
  EXPECT_TRUE(svc) << svc.error().text();
  w.svc = std::move(*svc);
  w.env->set("VEXMOOR_TOKEN", "vxa_test_token");
  return w;
}

size_t settingsCalls(const vxmtest::DevService& svc) {
  auto log = svc.log();
  EXPECT_TRUE(log);
  size_t n = 0;
  for (auto& r : *log)
    if (r["path"] == "/api/settings") n++;
  return n;
}

TEST(Narration, ReadsAndChangesTheSetting) {
  auto w = startWorld();
  auto r = w.env->vxm({"narration"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Narration: Full (live lines about what it is doing, including short notes the model writes as it works)\n"
            "  vxm narration full | minimal    change it (also /narration in a chat)\n");

  r = w.env->vxm({"narration", "MIN"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Narration: Minimal (live lines only from what it actually runs: the file it is writing, a result, a "
            "retry)\nEvery chat on every device follows it from the next message.\n");

  r = w.env->vxm({"narration", "status", "--json"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"narration\":\"minimal\"}\n");

  auto log = w.svc->log();
  ASSERT_TRUE(log);
  bool sawPut = false;
  for (auto& q : *log)
    if (q["method"] == "PUT" && q["path"] == "/api/settings") {
      sawPut = true;
      EXPECT_EQ(nlohmann::json::parse(q["body"].get<std::string>()), (nlohmann::json{{"narration", "minimal"}}));
      EXPECT_EQ(q["headers"]["authorization"], "Bearer vxa_test_token");
    }
  EXPECT_TRUE(sawPut);
}

TEST(Narration, RefusalsAndOlderServices) {
  auto w = startWorld();
  size_t before = settingsCalls(*w.svc);
  auto r = w.env->vxm({"narration", "off"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: narration: full, minimal or status, not \"off\"\n");
  EXPECT_EQ(settingsCalls(*w.svc), before);

  auto set = w.svc->post("/_dev/chat-settings", R"({"settings_route":false})");
  ASSERT_TRUE(set);
  r = w.env->vxm({"narration", "full"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: vexmoor.com has no narration setting yet (the site is older than this vxm)\n");
}

}  // namespace
