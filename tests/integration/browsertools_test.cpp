// The browser tools server in the command lines of the agent programs the desk host starts:
// what Claude Code and Codex are given, and that the server they are told to run answers.
#include <algorithm>

#include "agent_fixture.h"
#include "base/json.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::vector<std::string> kTools = {"tabs_context", "find",       "read_page", "get_page_text",
                                         "screenshot",   "wait",       "scroll",    "tabs_create",
                                         "tabs_close",   "navigate",   "click",     "type",
                                         "key",          "form_input", "highlight", "request_attention"};

class BrowserToolsInTabs : public vxmtest::AgentTabRun {
 protected:
  void SetUp() override {
    AgentTabRun::SetUp();
    env->unset("VEXMOOR_DESK_BROWSER_MCP");
  }
  json firstStart(const std::string& name) {
    EXPECT_TRUE(waitFile([&] { return !starts(name).empty(); })) << host->out() << host->err();
    auto s = starts(name);
    return s.empty() ? json::object() : s[0];
  }
};

TEST_F(BrowserToolsInTabs, ClaudeCodeGetsTheServerForItsTabAndTheToolsAllowed) {
  start();
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  json s = firstStart("claude");
  auto argv = s["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 7u) << s["argv"];
  EXPECT_EQ(argv[1], "--session-id");
  EXPECT_EQ(argv[3], "--mcp-config");
  EXPECT_EQ(argv[5], "--allowedTools");
  std::string allowed;
  for (auto& t : kTools) allowed += (allowed.empty() ? "" : ",") + ("mcp__vexmoor-browser__" + t);
  EXPECT_EQ(argv[6], allowed);

  json e = s["env"];
  std::string pane = e.value("VEXMOOR_PANE_SOCK", ""), web = e.value("VEXMOOR_WEB_PANE_SOCK", "");
  EXPECT_FALSE(pane.empty()) << e;
  EXPECT_TRUE(web.ends_with("/web-pane.sock")) << e;
  json config = {{"mcpServers",
                  {{"vexmoor-browser",
                    {{"args", {"browser-mcp"}},
                     {"command", vxmtest::binPath("vxm")},
                     {"env",
                      {{"VEXMOOR_DESK_TAB", "1"},
                       {"VEXMOOR_MCP_AGENT", "Claude Code"},
                       {"VEXMOOR_PANE_SOCK", pane},
                       {"VEXMOOR_WEB_PANE_SOCK", web}}},
                     {"type", "stdio"}}}}}};
  // Compact, members in byte order at every level.
  EXPECT_EQ(argv[4], base::jsonEncode(config));

  // The server the program is told to start answers with its tools.
  json server = json::parse(argv[4])["mcpServers"]["vexmoor-browser"];
  for (auto& [k, v] : server["env"].items()) env->set(k, v.get<std::string>());
  std::string in = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                   "\n";
  auto r = env->run(server["command"], server["args"].get<std::vector<std::string>>(), in, 60s);
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto lines = vxmtest::lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  json init = json::parse(lines[0]);
  EXPECT_EQ(init["result"]["serverInfo"], (json{{"name", "vexmoor-browser"}, {"version", "1"}}));
  std::vector<std::string> names;
  json list = json::parse(lines[1]);
  for (auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  std::vector<std::string> want = kTools;
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want) << "every allowed tool is one the server has";
}

TEST_F(BrowserToolsInTabs, CodexGetsSixSettingsFirstAndNeverAskIsPassedOn) {
  startNeverAsk();
  send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "\"}");
  json s = firstStart("codex");
  json e = s["env"];
  std::string pane = e.value("VEXMOOR_PANE_SOCK", ""), web = e.value("VEXMOOR_WEB_PANE_SOCK", "");
  std::string vxm = vxmtest::binPath("vxm");
  EXPECT_EQ(s["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{
                fakes + "/codex", "-c", "mcp_servers.vexmoor-browser.command=\"" + vxm + "\"", "-c",
                "mcp_servers.vexmoor-browser.args=[\"browser-mcp\"]", "-c",
                "mcp_servers.vexmoor-browser.env={VEXMOOR_DESK_TAB=\"1\",VEXMOOR_MCP_AGENT=\"Codex\",VEXMOOR_NOASK="
                "\"1\",VEXMOOR_PANE_SOCK=\"" +
                    pane + "\",VEXMOOR_WEB_PANE_SOCK=\"" + web + "\"}",
                "-c", "approval_policy=\"never\"", "-c", "sandbox_mode=\"danger-full-access\""}));
}

TEST_F(BrowserToolsInTabs, SwitchedOffTheWordsStayTheProgramsOwn) {
  env->set("VEXMOOR_DESK_BROWSER_MCP", "0");
  start();
  send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "\"}");
  json s = firstStart("codex");
  EXPECT_EQ(s["argv"], json::array({fakes + "/codex"}));
  EXPECT_FALSE(s["env"].value("VEXMOOR_WEB_PANE_SOCK", "").empty()) << "the tab still knows where the pane is";
}

}  // namespace
