// Agent records and how their programs start: command lines, environments, the hooks
// settings file, the xd folder and its sockets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "agents/agents.h"
#include "base/files.h"
#include "base/json.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

class AgentLaunch : public vxmtest::HomeWorld {
 protected:
  AgentLaunch()
      : HomeWorld("vxm-launch-", {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "VEXMOOR_WSL_EXE", "VEXMOOR_WSL_ROOT",
                                  "NPM_CONFIG_PREFIX", "VEXMOOR_XD_DIR", "VEXMOOR_XD", "WSLENV", "PATH"}) {}
  void SetUp() override {
    HomeWorld::SetUp();
    bin = root + "/home/.local/bin";
    for (const char* p : {"claude", "codex", "grok", "agy", "gemini"}) vxmtest::fakeProgram(bin, p, "exit 0");
    plat::setEnv("PATH", "/usr/bin:/bin");
    plat::setEnv("VEXMOOR_XD_DIR", root + "/xd");
  }
  std::string bin;
};

const std::regex kUUID4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST_F(AgentLaunch, CommandLines) {
  const std::string S = "0b6c1f7e-1111-4222-8333-444455556666";
  struct Case {
    std::string provider, sid, model, mode;
    bool resume;
    std::string hooks;
    std::vector<std::string> want;  // after the program's path; "<new>" stands for a fresh id
  } cases[] = {
      {"claude",
       S,
       "M",
       "plan",
       true,
       "F",
       {"--resume", S, "--settings", "F", "--model", "M", "--permission-mode", "plan"}},
      {"codex",
       S,
       "M",
       "bypassPermissions",
       true,
       "F",
       {"-c", "approval_policy=\"never\"", "-c", "sandbox_mode=\"danger-full-access\"", "resume", S, "-m", "M"}},
      {"claude", "", "", "", false, "", {"--session-id", "<new>"}},
      {"claude", S, "", "", false, "", {"--session-id", S}},
      {"claude", S, "M", "login", true, "F", {"auth", "login"}},
      {"codex", S, "M", "login", true, "", {"login", "--device-auth"}},
      {"gemini", S, "", "login", false, "", {}},
      {"claude", S, "", "bypassPermissions", true, "", {"--resume", S, "--permission-mode", "bypassPermissions"}},
      {"claude", S, "", "dontAsk", true, "", {"--resume", S}},
      {"codex", "", "", "", true, "", {}},
      {"grok", "", "", "", true, "", {}},
      {"grok", S, "", "bypassPermissions", true, "", {"--always-approve", "-r", S}},
      {"agy", S, "", "bypassPermissions", true, "", {"--dangerously-skip-permissions", "--conversation", S}},
      {"gemini", S, "", "bypassPermissions", true, "", {"--yolo", "--resume", S}},
      {"gemini", "", "", "", true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.sid + " " + c.mode);
    auto r = newXDAgent(c.provider, c.sid, "/src", "");
    r->Model = c.model;
    r->Mode = c.mode;
    auto argv = r->argv(c.resume, c.hooks);
    ASSERT_TRUE(argv) << argv.error().text();
    ASSERT_FALSE(argv->empty());
    EXPECT_EQ((*argv)[0], bin + "/" + c.provider);
    std::vector<std::string> want = c.want;
    for (auto& w : want)
      if (w == "<new>") w = r->Sid;
    EXPECT_EQ(std::vector<std::string>(argv->begin() + 1, argv->end()), want);
    if (c.sid.empty() && c.provider == "claude") EXPECT_TRUE(std::regex_match(r->Sid, kUUID4)) << r->Sid;
    else EXPECT_EQ(r->Sid, c.sid);
    EXPECT_TRUE(r->WSL.empty());
  }
  // A new Claude record keeps the id it was given, and two new records get two ids.
  auto a = newXDAgent("claude", "", "", ""), b = newXDAgent("claude", "", "", "");
  ASSERT_TRUE(a->argv(false, ""));
  std::string first = a->Sid;
  ASSERT_TRUE(a->argv(false, ""));
  EXPECT_EQ(a->Sid, first);
  ASSERT_TRUE(b->argv(false, ""));
  EXPECT_NE(a->Sid, b->Sid);
}

TEST_F(AgentLaunch, CommandLineFailures) {
  struct Case {
    std::string provider, place, mode;
    bool removeExe;
    std::string want;
  } cases[] = {
      {"claudia", "", "", false, "unknown provider \"claudia\""},
      {"grok", "", "", true, "Grok is not installed on this device"},
      {"agy", "Ubuntu", "", false,
       "Antigravity lives in WSL Ubuntu here, and that is not running or has no Antigravity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    if (c.removeExe) fs::remove(bin + "/" + c.provider);
    auto r = newXDAgent(c.provider, "", "", "");
    r->Place = c.place;
    r->Mode = c.mode;
    auto argv = r->argv(false, "");
    ASSERT_FALSE(argv);
    EXPECT_EQ(argv.error().text(), c.want);
  }
}

TEST_F(AgentLaunch, EnvironmentAndKey) {
  auto r = newXDAgent("claude", "", "", "/cfg/claude");
  EXPECT_TRUE(std::regex_match(r->Key, std::regex("^[0-9a-f]{24}$"))) << r->Key;
  EXPECT_NE(r->Key, newXDAgent("claude", "", "", "")->Key);
  EXPECT_EQ(r->env("/x/xd.sock"), (std::vector<std::string>{"VEXMOOR_XD_KEY=" + r->Key, "VEXMOOR_XD_HOOK=/x/xd.sock",
                                                            "CLAUDE_CONFIG_DIR=/cfg/claude"}));
  auto codex = newXDAgent("codex", "", "", "/h/codex");
  EXPECT_EQ(codex->env(""), (std::vector<std::string>{"VEXMOOR_XD_KEY=" + codex->Key, "CODEX_HOME=/h/codex"}));
  EXPECT_EQ(newXDAgent("grok", "", "", "/g")->env("").size(), 1u);
  plat::setEnv("WSLENV", "PATH/l:VEXMOOR_XD_KEY");
  r->WSL = "Ubuntu";
  auto e = r->env("/s");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[2], "WSLENV=PATH/l:VEXMOOR_XD_KEY:VEXMOOR_XD_HOOK:CLAUDE_CONFIG_DIR");
}

TEST(AgentLaunchText, QuotingAndPaths) {
  struct {
    std::string in, want;
  } quotes[] = {
      {"/usr/local/bin/vxm", "/usr/local/bin/vxm"},
      {"a-b_c.d+e:f@g", "a-b_c.d+e:f@g"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"C:\\Tools\\vxm.exe", "'C:\\Tools\\vxm.exe'"},
      {"two words", "'two words'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"caf\u00e9", "'caf\u00e9'"},
  };
  for (const auto& q : quotes) EXPECT_EQ(shQuote(q.in), q.want) << q.in;

  EXPECT_EQ(wslWinPath("C:\\Tools\\vxm.exe"), "/mnt/c/Tools/vxm.exe");
  EXPECT_EQ(wslWinPath("d:/x"), "/mnt/d/x");
  EXPECT_EQ(wslWinPath("\\\\wsl.localhost\\Ubuntu\\home"), "");
  EXPECT_EQ(wslWinPath("relative\\path"), "");
  EXPECT_EQ(wslWinPath("1:/x"), "");

  EXPECT_EQ(wslEnvAdd("PATH/l:VEXMOOR_XD_KEY", {"VEXMOOR_XD_HOOK", "VEXMOOR_XD_KEY"}),
            "PATH/l:VEXMOOR_XD_KEY:VEXMOOR_XD_HOOK");
  EXPECT_EQ(wslEnvAdd("", {"VEXMOOR_XD_HOOK", "VEXMOOR_XD_KEY"}), "VEXMOOR_XD_HOOK:VEXMOOR_XD_KEY");
  EXPECT_EQ(wslEnvAdd("::A/p::", {"A", "B"}), "A/p:B");
}

TEST(AgentLaunchText, HooksSettings) {
  std::string s = xdHooksJSON("/opt/my tools/vxm");
  EXPECT_NE(s.back(), '\n');
  auto j = base::jsonParse(s);
  ASSERT_TRUE(j) << s;
  const std::string hook = "'/opt/my tools/vxm' xd hook";
  for (const char* ev : {"Notification", "PostToolUse", "PreToolUse", "SessionStart", "Stop", "UserPromptSubmit"}) {
    SCOPED_TRACE(ev);
    const auto& list = (*j)["hooks"][ev];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["hooks"], nlohmann::json::array({{{"command", hook}, {"timeout", 5}, {"type", "command"}}}));
    bool matched = std::string(ev) == "PreToolUse" || std::string(ev) == "PostToolUse";
    EXPECT_EQ(list[0].contains("matcher"), matched);
  }
  EXPECT_EQ((*j)["skipDangerousModePermissionPrompt"], true);
  EXPECT_EQ((*j)["statusLine"], (nlohmann::json{{"command", hook + " --status"}, {"padding", 0}, {"type", "command"}}));
  // Two-space indents, keys in byte order, HTML characters escaped.
  EXPECT_EQ(s.substr(0, 22), "{\n  \"hooks\": {\n    \"No");
  EXPECT_NE(xdHooksJSON("/a&b").find("\\u0026"), std::string::npos);
}

TEST_F(AgentLaunch, HooksFileWrittenOnceAndConfig) {
  auto [path, err] = xdHooksFile();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(path, root + "/xd/claude-hooks.json");
  EXPECT_EQ(base::readFile(path).value_or(""), xdHooksJSON(plat::executablePath()));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  vxmtest::setMtime(path, 1000);
  auto old = fs::last_write_time(path);
  auto again = xdHooksFile();
  EXPECT_FALSE(again.second);
  EXPECT_EQ(fs::last_write_time(path), old) << "the same content is not written again";
  vxmtest::writeFile(path, "{}");
  EXPECT_FALSE(xdHooksFile().second);
  EXPECT_EQ(base::readFile(path).value_or(""), xdHooksJSON(plat::executablePath()));

  EXPECT_TRUE(xdLoadConfig().ClaudeConfigDir.empty());
  ASSERT_FALSE(xdSaveConfig({.ClaudeConfigDir = "/c", .Checkouts = {"/w"}}));
  EXPECT_EQ(base::readFile(root + "/xd/config.json").value_or(""),
            "{\n  \"checkouts\": [\n    \"/w\"\n  ],\n  \"claude_config_dir\": \"/c\"\n}");
  vxmtest::writeFile(root + "/xd/config.json", R"({"claude_config_dir": 5, "codex_home": "/h"})");
  xdConfig cfg = xdLoadConfig();
  EXPECT_EQ(cfg.ClaudeConfigDir, "");
  EXPECT_EQ(cfg.CodexHome, "/h");
  EXPECT_EQ(xdProviderRoot("codex", ""), "/h");
  EXPECT_EQ(xdProviderRoot("claude", ""), root + "/home/.claude");
  EXPECT_EQ(xdProviderRoot("grok", "/x"), root + "/home");
}

TEST_F(AgentLaunch, SwitchAndSockets) {
  struct {
    const char* env;  // nullptr: unset
    bool onFile, want;
  } cases[] = {
      {nullptr, false, false}, {nullptr, true, true}, {"1", false, true}, {"true", true, false},
      {"0", true, false},      {"yes", true, false},  {"", true, true},
  };
  for (const auto& c : cases) {
    if (c.env) plat::setEnv("VEXMOOR_XD", c.env);
    else plat::unsetEnv("VEXMOOR_XD");
    fs::remove_all(root + "/xd");
    if (c.onFile) vxmtest::writeFile(root + "/xd/on", "1\n");
    EXPECT_EQ(xdEnabled(), c.want) << (c.env ? c.env : "(unset)") << " " << c.onFile;
  }
  plat::unsetEnv("VEXMOOR_XD");
  fs::remove_all(root + "/xd");
  vxmtest::writeFile(root + "/xd/off", "1\n");
  xdDefaultOn();
  EXPECT_FALSE(fs::exists(root + "/xd/on"));
  fs::remove(root + "/xd/off");
  xdDefaultOn();
  EXPECT_TRUE(xdEnabled());

  // Every socket stays in the xd folder, whatever its length: one too long for an address is
  // bound and reached through a descriptor of the folder, never moved to a shared folder.
  std::string dir = root + "/xd";
  std::string name99(99 - dir.size() - 1, 'n');
  EXPECT_EQ(xdSockPath(name99), dir + "/" + name99);
  std::string name105(105 - dir.size() - 1, 'n');
  EXPECT_EQ(xdSockPath(name105), dir + "/" + name105);
  {
    auto longOne = xdListen(name105);
    ASSERT_TRUE(longOne) << longOne.error().text();
    EXPECT_EQ(longOne->path, dir + "/" + name105);
    auto reached = plat::unixConnect(longOne->path, 200);
    EXPECT_TRUE(reached) << reached.error().text();
  }
  // A folder another could enter is made private; a link in its place is refused.
  fs::permissions(dir, fs::perms::all);
  ASSERT_TRUE(xdListen("p.sock"));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::rename(dir, root + "/xd-real");
  fs::create_directory_symlink(root + "/xd-real", dir);
  auto linked = xdListen("p.sock");
  EXPECT_FALSE(linked);
  fs::remove(dir);
  fs::rename(root + "/xd-real", dir);

  auto l = xdListen("t.sock");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(fs::status(l->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  auto busy = xdListen("t.sock");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), l->path + " is in use");
  l->fd.reset();  // a socket file nobody answers on is a leftover and is replaced
  auto again = xdListen("t.sock");
  ASSERT_TRUE(again) << again.error().text();
}

}  // namespace
}  // namespace vxm
