// The browser tools server in the command lines of the agent programs the desk host starts:
// what Claude Code and Codex are given, and that the server they are told to run answers.
#include <algorithm>

#include <mutex>

#include "agent_fixture.h"
#include "base/json.h"
#include "harness/raw_server.h"
#include "plat/proc.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::vector<std::string> kTools = {"tabs_context", "find",       "read_page", "get_page_text",
                                         "screenshot",   "wait",       "scroll",    "tabs_create",
                                         "tabs_close",   "navigate",   "click",     "type",
                                         "key",          "form_input", "highlight", "request_attention"};

// The server Claude Code is told to start, on pipes, answering one request at a time.
struct browserServerRun {
  std::unique_ptr<vxmtest::Child> c;
  int next = 0;
  json call(const std::string& tool, const json& args, const std::function<void()>& meanwhile = nullptr) {
    int id = ++next;
    json req = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    EXPECT_FALSE(c->write(req.dump() + "\n"));
    if (meanwhile) meanwhile();
    json got;
    bool ok = vxmtest::waitCondition(
        [&] {
          for (auto& l : vxmtest::lines(c->out())) {
            auto j = json::parse(l, nullptr, false);
            if (j.is_object() && j["id"] == id) {
              got = j;
              return true;
            }
          }
          return false;
        },
        120s);
    EXPECT_TRUE(ok) << tool << ": " << c->out() << c->err();
    return got;
  }
  static std::string text(const json& a) { return a["result"]["content"][0].value("text", ""); }
};

// A loopback site of the test's own: one page at its path ("{}" at any other), and the paths asked for.
struct pageSite {
  std::mutex mu;
  std::vector<std::string> hits;
  std::unique_ptr<vxmtest::RawServer> server;
  pageSite(std::string path, std::string page) {
    auto s = vxmtest::RawServer::start([this, path, page](const vxmtest::RawConn& c, std::stop_token) {
      {
        std::lock_guard lk(mu);
        hits.push_back(c.path());
      }
      if (c.path() == path) c.reply(200, page, "text/html");
      else c.reply(200, "{}");
    });
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (s) server = std::move(*s);
  }
  std::string url() const { return server ? server->url() : std::string(); }
  long count(const std::string& path) {
    std::lock_guard lk(mu);
    return std::count(hits.begin(), hits.end(), path);
  }
};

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
  // The browser tools server of a new Claude Code tab, started as Claude Code is told to.
  std::unique_ptr<browserServerRun> claudeTabServer() {
    start();
    send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
    json s = firstStart("claude");
    auto argv = s["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(argv.size(), 7u);
    if (argv.size() != 7) return nullptr;
    json config = json::parse(argv[4])["mcpServers"]["vexmoor-browser"];
    for (auto& [k, v] : config["env"].items()) env->set(k, v.get<std::string>());
    auto child = env->start(config["command"], config["args"].get<std::vector<std::string>>());
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return nullptr;
    return std::make_unique<browserServerRun>(browserServerRun{std::move(*child)});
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

constexpr const char* kShop = R"HTML(<!doctype html><html><head><title>Shop</title></head><body>
<label for="pw">Password</label><input id="pw" type="password">
<button onclick="fetch('/clicked')">Buy now</button>
</body></html>)HTML";

TEST_F(BrowserToolsInTabs, ClaudeCodeDrivesTheDesksOwnBrowserAndThePersonIsAsked) {
  if (plat::lookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  pageSite site("/shop", kShop);
  ASSERT_TRUE(site.server);
  auto clicked = [&] { return site.count("/clicked"); };
  auto run = claudeTabServer();
  ASSERT_TRUE(run);
  browserServerRun& mcp = *run;

  std::string url = site.url() + "/shop";
  json made = mcp.call("tabs_create", {{"url", url}});
  EXPECT_EQ(browserServerRun::text(made), "tab=1 title=Shop url=" + url) << made;
  json page = mcp.call("read_page", json::object());
  std::string tree = browserServerRun::text(page);
  const std::string key = "button \"Buy now\" [";
  size_t at = tree.find(key);
  ASSERT_NE(at, std::string::npos) << tree;
  std::string ref = tree.substr(at + key.size(), tree.find(']', at) - at - key.size());

  // The person is asked in the desktop app, and says no: the page sees nothing.
  size_t from = msgs().size();
  auto answer = [&](bool ok) {
    return [&, ok] {
      auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 60s, from);
      ASSERT_TRUE(q) << host->out();
      EXPECT_EQ((*q)["title"], "Claude Code (tab 1) wants to buy or pay");
      EXPECT_EQ((*q)["text"], "button \"Buy now\"\n\nPressing it may purchase on " + site.url() + ".");
      EXPECT_EQ((*q)["yes"], "Allow");
      EXPECT_EQ((*q)["no"], "Not now");
      send(json{{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", ok}}.dump());
      from = msgs().size();
    };
  };
  json no = mcp.call("click", {{"ref", ref}}, answer(false));
  EXPECT_EQ(browserServerRun::text(no).rfind("declined: the person said no to \"buy or pay\" (button \"Buy now\")", 0),
            0u)
      << no;
  EXPECT_EQ(clicked(), 0);
  json yes = mcp.call("click", {{"ref", ref}}, answer(true));
  EXPECT_NE(browserServerRun::text(yes).find("sensitive=purchase"), std::string::npos) << yes;
  EXPECT_TRUE(vxmtest::waitCondition([&] { return clicked() == 1; }, 30s));

  json shot = mcp.call("screenshot", json::object());
  EXPECT_EQ(shot["result"]["content"][0]["type"], "image") << shot.dump().substr(0, 300);
  EXPECT_EQ(shot["result"]["content"][1]["type"], "text");
  mcp.c->closeStdin();
  (void)mcp.c->wait(20s);
}

constexpr const char* kForms = R"HTML(<!doctype html><html><head><title>Forms</title></head><body>
<form id="login" method="post" action="/login">
<label for="pw">Password</label><input id="pw" name="pw" type="password">
<div role="button" tabindex="0" onclick="document.getElementById('login').submit()">Continue</div>
</form>
<a href="#" onclick="fetch('/api/save', {method: 'POST', body: 'x=1'}); return false;">Keep</a>
</body></html>)HTML";

// Keys into a password field, and a press whose script submits or posts: the person is asked in
// the desktop app, and until they say yes nothing reaches the site.
TEST_F(BrowserToolsInTabs, KeysIntoAPasswordAndWhatAPressSendsAskThePersonFirst) {
  if (plat::lookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  pageSite pages("/forms", kForms);
  ASSERT_TRUE(pages.server);
  auto hit = [&](const std::string& path) { return pages.count(path) > 0; };
  auto run = claudeTabServer();
  ASSERT_TRUE(run);
  browserServerRun& mcp = *run;

  std::string site = pages.url();
  json made = mcp.call("tabs_create", {{"url", site + "/forms"}});
  ASSERT_EQ(browserServerRun::text(made), "tab=1 title=Forms url=" + site + "/forms") << made;
  std::string tree = browserServerRun::text(mcp.call("read_page", json::object()));
  auto ref = [&](const std::string& line) {
    size_t at = tree.find(line + " [");
    EXPECT_NE(at, std::string::npos) << line << "\n" << tree;
    if (at == std::string::npos) return std::string();
    at += line.size() + 2;
    return tree.substr(at, tree.find(']', at) - at);
  };
  std::string pw = ref("textbox \"Password\""), go = ref("button \"Continue\""), keep = ref("link \"Keep\"");

  // Each question is answered in the app as it comes.
  size_t from = msgs().size();
  auto answer = [&](bool ok, const std::string& title, const std::string& text) {
    return [&, ok, title, text] {
      auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 60s, from);
      ASSERT_TRUE(q) << host->out();
      EXPECT_EQ((*q)["title"], title);
      EXPECT_EQ((*q)["text"].get<std::string>().rfind(text, 0), 0u) << (*q)["text"];
      send(json{{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", ok}}.dump());
      from = msgs().size();
    };
  };
  EXPECT_FALSE(mcp.call("click", {{"ref", pw}})["result"].value("isError", false));
  json keys = mcp.call("key", {{"keys", "s e c r e t"}},
                       answer(false, "Claude Code (tab 1) wants to enter a password",
                              "textbox \"Password\"\n\nIt would type 6 characters (not shown) into this field."));
  EXPECT_EQ(browserServerRun::text(keys).rfind("declined: the person said no to \"enter a password\"", 0), 0u) << keys;
  mcp.call("click", {{"ref", go}},
           answer(false, "Claude Code (tab 1) wants to submit a form on " + site, "POST " + site + "/login"));
  mcp.call("click", {{"ref", keep}},
           answer(false, "Claude Code (tab 1) wants to send or submit on " + site, "POST " + site + "/api/save"));
  EXPECT_FALSE(hit("/login"));
  EXPECT_FALSE(hit("/api/save"));

  mcp.call("click", {{"ref", keep}},
           answer(true, "Claude Code (tab 1) wants to send or submit on " + site, "POST " + site + "/api/save"));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hit("/api/save"); }, 30s));
  mcp.call("click", {{"ref", go}},
           answer(true, "Claude Code (tab 1) wants to submit a form on " + site, "POST " + site + "/login"));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hit("/login"); }, 30s));
  mcp.c->closeStdin();
  (void)mcp.c->wait(20s);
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
