// Both MCP servers driven by the MCP SDK's own client (tests/interop/mcp, installed by
// scripts/install-deps.sh at the version of its lock file): it connects, lists the tools and
// calls one that is there and one that is not.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "harness/harness.h"
#include "plat/proc.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// What the SDK's client saw, or why the test cannot run here.
json sdkRun(vxmtest::TestEnv& env, const std::string& server, const std::string& tool) {
  auto r = env.run("node", {VXM_MCP_CLIENT, vxmtest::binPath("vxm"), server, tool}, {}, 120s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto j = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.out << r.err;
  EXPECT_FALSE(j.contains("failed")) << j;
  return j;
}

TEST(McpSdk, TheSDKsClientSpeaksWithBothServers) {
  std::filesystem::path sdk =
      std::filesystem::path(VXM_MCP_CLIENT).parent_path() / "node_modules/@modelcontextprotocol/sdk";
  if (plat::lookPath("node").empty() || !std::filesystem::exists(sdk))
    GTEST_SKIP() << "the MCP SDK is not installed here (scripts/install-deps.sh installs it)";
  auto w = vxmtest::startDevWorld("vxa_test_token");
  ASSERT_TRUE(w.env && w.svc);
  w.env->set("VEXMOOR_TERM_RUNTIME_DIR", w.env->root() + "/run");

  json service = sdkRun(*w.env, "mcp", "chat_ls");
  EXPECT_EQ(service["server"]["name"], "vexmoor");
  EXPECT_EQ(service["tools"].size(), 11u);
  EXPECT_EQ(service["tools"][0], "chat_run");
  EXPECT_EQ(service["call"]["content"][0]["type"], "text");
  EXPECT_EQ(service["unknown"]["code"], -32602) << service["unknown"];

  json browser = sdkRun(*w.env, "browser-mcp", "tabs_context");
  EXPECT_EQ(browser["server"], (json{{"name", "vexmoor-browser"}, {"version", "1"}}));
  EXPECT_EQ(browser["tools"].size(), 16u);
  EXPECT_EQ(browser["call"]["isError"], true);
  EXPECT_EQ(browser["unknown"]["content"][0]["text"], "unknown tool no_such_tool");
}

}  // namespace
