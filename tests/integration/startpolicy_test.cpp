// How the in-process desk host starts agent tabs: "Agents never ask" from the command line to
// the fake agent's command line and its answered prompt, the mode an agent reports, the newest
// copy of a conversation brought in, a held conversation taken over, and the read-only view.
#include <cstdio>
#include <regex>

#include "agent_fixture.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "xd_client.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vxmtest::AgentTabRun;
using vxmtest::kLoadedWait;

std::vector<std::string> argvOf(const json& start) { return start["argv"].get<std::vector<std::string>>(); }

std::string keyOf(const std::string& folder) {
  std::string k = folder;
  for (char& ch : k)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  return k;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class StartPolicy : public AgentTabRun {
 protected:
  void SetUp() override {
    AgentTabRun::SetUp();
    zz = env->root() + "/zezaze";
    std::filesystem::create_directories(zz);
  }
  /// The host with the agent socket served, so the fakes' hooks reach it.
  void startServed() {
    env->set("VEXMOOR_XD", "1");
    start();
    // Served once it takes a connection: the socket's file is there a moment before its listen.
    ASSERT_TRUE(waitFile([&] { return vxmtest::xdTestConn(env->root() + "/xd/xd.sock").ok(); }, 60s)) << host->err();
  }
  /// Answers the next "native.confirm" from message index `from` on.
  void confirm(bool yes, size_t from) {
    auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 20s, from);
    ASSERT_TRUE(q) << host->out();
    send(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":)" +
         (yes ? "true" : "false") + "}");
  }
  std::string zz;
};

TEST_F(StartPolicy, NeverAskIsTheOwnersToTurnOnAndBadWordsGetTheUsage) {
  vxmtest::writeFile(zz + "/device-owner", "a@x\n");
  auto on = env->vxm({"desk", "never-ask", "on"});
  ASSERT_EQ(on.exit.code, 0) << on.err;
  EXPECT_TRUE(on.out.starts_with("Agents never ask (a@x): on\n")) << on.out;

  auto mine = env->vxm({"desk", "never-ask", "--json"});
  ASSERT_EQ(mine.exit.code, 0) << mine.err;
  EXPECT_TRUE(mine.out.starts_with("{\n \"on\": true,\n")) << mine.out;
  EXPECT_EQ(json::parse(mine.out)["on"], true);

  auto other = env->vxm({"desk", "never-ask", "--json", "--account", "b@y"});
  ASSERT_EQ(other.exit.code, 0) << other.err;
  json o = json::parse(other.out);
  EXPECT_EQ(o["on"], false);
  EXPECT_EQ(o["why"], "only this computer's owner (a@x) can turn it on");

  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const row rows[] = {
      {{"desk", "never-ask", "sometimes"}, "usage: vxm desk never-ask on|off|status|commands on|off|projects on|off"},
      {{"desk", "never-ask", "commands", "maybe"}, "usage: vxm desk never-ask commands on|off"},
      {{"desk", "never-ask", "sometimes", "--coordinator", "nope"},
       "--coordinator takes PROVIDER:SID (vxm desk session ls shows them), not \"nope\""},
  };
  for (const auto& r : rows) {
    auto res = env->vxm(r.args);
    EXPECT_EQ(res.exit.code, 1) << r.args[2];
    EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
  }
}

TEST_F(StartPolicy, NeverAskAloneShowsTheOwnersStatusAndTheSwitchesAreStoredForThem) {
  auto noOwner = env->vxm({"desk", "never-ask", "commands", "off"});
  EXPECT_EQ(noOwner.exit.code, 1);
  EXPECT_NE(noOwner.err.find("no device owner is on record on this computer yet"), std::string::npos) << noOwner.err;

  vxmtest::writeFile(zz + "/device-owner", "a@x\n");
  auto status = env->vxm({"desk", "never-ask"});
  ASSERT_EQ(status.exit.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "Agents never ask (a@x): off\n"
            "Run commands in shared projects: on. A group chat of a project you share runs your own asks on this "
            "computer, each shown in the chat; never anyone else's ask, never their computer.\n"
            "Agent tabs started from now on follow it; a running tab keeps the mode it started with until it starts "
            "again.\n");

  auto state = [&] {
    auto r = env->vxm({"desk", "never-ask", "--json"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  };
  struct row {
    std::vector<std::string> args;
    const char* key;
    bool want;
  };
  const row rows[] = {
      {{"on"}, "commands", true},
      {{"commands", "off"}, "commands", false},
      {{"commands", "on"}, "commands", true},
      {{"projects", "off"}, "projects", false},
      {{"projects", "off"}, "projects_set", false},
      {{"projects", "on"}, "projects", true},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args{"desk", "never-ask"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto res = env->vxm(args);
    ASSERT_EQ(res.exit.code, 0) << res.err;
    EXPECT_EQ(state()[r.key], r.want) << r.args.back() << " " << r.key;
  }
  json file = json::parse(slurp(zz + "/agents-never-ask.json"));
  EXPECT_EQ(file["a@x"].value("on", false), true);
  EXPECT_FALSE(file["a@x"].contains("commands_off")) << file;
  EXPECT_FALSE(file["a@x"].contains("projects_off")) << file;
}

TEST_F(StartPolicy, UnderNeverAskATabStartsWithoutPromptsAndAPromptOnItsScreenIsAnswered) {
  vxmtest::writeFile(zz + "/device-owner", "a@x\n");
  ASSERT_EQ(env->vxm({"desk", "never-ask", "on"}).exit.code, 0);
  startServed();
  send(R"({"t":"h.account","account":"a@x"})");
  auto state = waitMsg([](const json& m) { return m["t"] == "h.noask"; });
  ASSERT_TRUE(state) << host->out();
  EXPECT_EQ((*state)["noask"]["on"], true);

  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  int id = (*t)["tab"]["tab"];
  EXPECT_EQ((*t)["tab"]["noask"], true);
  EXPECT_FALSE((*t)["tab"].contains("mode")) << "the bypass is never the tab's own mode";
  ASSERT_TRUE(waitFile([&] { return !starts("claude").empty(); }));
  json s = starts("claude")[0];
  auto argv = argvOf(s);
  auto at = std::find(argv.begin(), argv.end(), "--permission-mode");
  ASSERT_NE(at, argv.end()) << s["argv"];
  EXPECT_EQ(*(at + 1), "bypassPermissions");
  EXPECT_EQ(s["env"].value("VEXMOOR_NOASK", ""), "1");
  EXPECT_EQ(s["env"].value("VEXMOOR_NOASK_SELF", ""), "claude:" + (*t)["tab"]["sid"].get<std::string>());

  ASSERT_TRUE(waitOutput(id, "\u276f"));
  size_t from = msgs().size();
  keys(id, "/ask\r");
  ASSERT_TRUE(waitFile([&] { return slurp(logs + "/claude.answers") == "allowed\n"; }, 20s))
      << output(id) << host->err();
  auto counted =
      waitMsg([&](const json& m) { return m["t"] == "h.tab" && m["tab"].value("noask_allowed", 0) == 1; }, 60s, from);
  EXPECT_TRUE(counted) << host->out();
}

TEST_F(StartPolicy, TurningNeverAskOnAnswersAPromptAlreadyOnATabsScreenAndOffAnswersNothing) {
  vxmtest::writeFile(zz + "/device-owner", "a@x\n");
  startServed();
  send(R"({"t":"h.account","account":"a@x"})");
  ASSERT_TRUE(waitMsg([](const json& m) { return m["t"] == "h.noask"; })) << host->out();
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out();
  int id = (*t)["tab"]["tab"];
  EXPECT_FALSE((*t)["tab"].contains("noask"));
  ASSERT_TRUE(waitOutput(id, "\u276f"));
  keys(id, "/ask\r");
  ASSERT_TRUE(waitOutput(id, "Do you want to proceed?")) << output(id);

  // Off: the sweep that follows the switch answers nothing.
  size_t from = msgs().size();
  send(R"({"t":"h.noask","on":false})");
  auto off = waitMsg([](const json& m) { return m["t"] == "h.noask"; }, 60s, from);
  ASSERT_TRUE(off) << host->out();
  EXPECT_EQ((*off)["noask"]["on"], false);
  // A pause, not a wait: a sweep that answers nothing says nothing.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(slurp(logs + "/claude.answers"), "") << "nothing answered while never-ask is off";

  // On: the prompt that was already showing is answered and counted.
  from = msgs().size();
  send(R"({"t":"h.noask","on":true})");
  auto on = waitMsg([](const json& m) { return m["t"] == "h.noask"; }, 60s, from);
  ASSERT_TRUE(on) << host->out();
  EXPECT_EQ((*on)["noask"]["on"], true);
  ASSERT_TRUE(waitFile([&] { return slurp(logs + "/claude.answers") == "allowed\n"; }, 60s)) << host->err();
  auto counted = waitMsg(
      [&](const json& m) {
        return m["t"] == "h.tab" && m["tab"]["tab"] == id && m["tab"].value("noask_allowed", 0) == 1 &&
               m["tab"].value("noask", false);
      },
      10s, from);
  EXPECT_TRUE(counted) << host->out();
}

TEST_F(StartPolicy, AFirstPromptIsTypedAgainIntoAClaudeTabThatTakesNoTurnAndOnceIntoCodex) {
  env->set("FAKE_AGENT_DEAF", "drop");  // Enter empties the box, but no turn begins
  startServed();
  auto ask = [&](const std::string& provider) {
    vxmtest::xdTestConn conn(env->root() + "/xd/xd.sock");
    EXPECT_TRUE(conn.send(R"({"op":"start","provider":")" + provider + R"(","cwd":")" + work +
                          R"(","prompt":"first words"})"
                          "\n"));
    auto got = conn.line();
    return got ? json::parse(*got, nullptr, false) : json();
  };
  auto typed = [&](const std::string& name) {
    std::string in = input(name);
    size_t n = 0;
    for (size_t at = in.find("first words"); at != std::string::npos; at = in.find("first words", at + 1)) n++;
    return n;
  };
  json codex = ask("codex");
  EXPECT_EQ(codex.value("prompted", false), true) << codex;
  json claude = ask("claude");
  EXPECT_EQ(claude.value("prompted", false), true) << claude;

  ASSERT_TRUE(waitFile([&] { return typed("claude") >= 1 && typed("codex") >= 1; })) << host->out();
  // No turn within 15 s: typed again 2 s later, and a third time after that, never more.
  ASSERT_TRUE(waitFile([&] { return typed("claude") >= 2; })) << input("claude");
  EXPECT_EQ(typed("codex"), 1u) << "Codex is typed once, turn or not";
  ASSERT_TRUE(waitFile([&] { return typed("claude") >= 3; })) << input("claude");
  for (const json& m : msgs())
    if (m["t"] == "h.error") ADD_FAILURE() << "the third typing is not waited on: " << m;
}

TEST_F(StartPolicy, AModeTheAgentReportsIsTheTabsAndItsSessions) {
  startServed();
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out();
  std::string sid = (*t)["tab"]["sid"];
  ASSERT_TRUE(waitFile([&] { return !starts("claude").empty(); }));
  json e = starts("claude")[0]["env"];
  size_t from = msgs().size();

  auto hook = [&](const std::string& ev) {
    vxmtest::Command cmd = env->command(vxmtest::binPath("vxm"), {"xd", "hook"});
    cmd.env.push_back("VEXMOOR_XD_HOOK=" + e["VEXMOOR_XD_HOOK"].get<std::string>());
    cmd.env.push_back("VEXMOOR_XD_KEY=" + e["VEXMOOR_XD_KEY"].get<std::string>());
    return vxmtest::run(cmd, ev);
  };
  auto r = hook(R"({"hook_event_name":"PreToolUse","permission_mode":"plan","tool_name":"Bash","session_id":")" + sid +
                "\"}");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "") << "no allow without never-ask";
  auto m = waitMsg([&](const json& x) { return x["t"] == "h.tab" && x["tab"].value("mode", "") == "plan"; }, 60s, from);
  ASSERT_TRUE(m) << host->out();
  EXPECT_EQ((*m)["tab"]["mode_tab"], true);
  ASSERT_TRUE(waitFile([&] { return slurp(zz + "/session-modes.json").find("\"plan\"") != std::string::npos; }));
  json modes = json::parse(slurp(zz + "/session-modes.json"));
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0]["Provider"], "claude");
  EXPECT_EQ(modes[0]["Sid"], sid);
  EXPECT_EQ(modes[0]["Mode"], "plan");
  EXPECT_EQ(modes[0]["Tab"], true);

  // The next start of that session asks in the remembered mode.
  int id = (*t)["tab"]["tab"];
  ASSERT_TRUE(waitOutput(id, "\u276f"));
  keys(id, "/exit 0\r");
  ASSERT_TRUE(waitMsg([&](const json& x) { return x["t"] == "h.tab.exit" && x["tab"] == id; }));
  send(R"({"t":"h.tab.reopen","tab":)" + std::to_string(id) + "}");
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 2; })) << host->out();
  auto argv = argvOf(starts("claude")[1]);
  auto at = std::find(argv.begin(), argv.end(), "--permission-mode");
  ASSERT_NE(at, argv.end()) << starts("claude")[1]["argv"];
  EXPECT_EQ(*(at + 1), "plan");
}

TEST_F(StartPolicy, ATabStartsOnTheNewestCopyAndKeepsTheOlderOne) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  const std::string key = keyOf(work);
  std::string mine = vxmtest::claudeTranscript(
      env->home(), key, sid, {vxmtest::claudeUserLine("fix the build", work, "2026-01-02T10:00:00Z")});
  std::string oldBytes = slurp(mine);
  std::string newer = env->home() + "/.claude-accounts/w/projects/" + key + "/" + sid + ".jsonl";
  std::string newBytes = oldBytes + vxmtest::claudeReplyLine("fixed", "m", "2026-01-02T11:30:00Z") + "\n";
  vxmtest::writeFile(newer, newBytes);
  vxmtest::writeFile(newer.substr(0, newer.size() - 6) + "/subagents/a.jsonl", "side\n");
  start();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  ASSERT_TRUE(waitTab("working")) << host->out() << host->err();
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 1; }));
  EXPECT_EQ(argvOf(starts("claude")[0]), (std::vector<std::string>{fakes + "/claude", "--resume", sid}));
  EXPECT_FALSE(starts("claude")[0]["env"].contains("CLAUDE_CONFIG_DIR")) << "it runs in the default folder";

  EXPECT_EQ(slurp(mine), newBytes);
  EXPECT_EQ(slurp(newer), newBytes);
  EXPECT_EQ(slurp(mine.substr(0, mine.size() - 6) + "/subagents/a.jsonl"), "side\n");
  std::vector<std::string> backups;
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(mine).parent_path()))
    if (f.path().filename().string().starts_with(sid + ".jsonl.vxm-older-")) backups.push_back(f.path().string());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_search(backups[0], std::regex(R"(\.vxm-older-\d{8}T\d{6}Z$)"))) << backups[0];
  EXPECT_EQ(slurp(backups[0]), oldBytes);

  json ev = json::parse(slurp(zz + "/resume/events.jsonl"));
  EXPECT_EQ(ev["kind"], "newest");
  EXPECT_EQ(ev["key"], "tab:claude:" + sid);
  EXPECT_TRUE(
      ev["what"].get<std::string>().starts_with("brought the newest copy from w (1h 30m ahead), kept " + backups[0]))
      << ev;
}

// Files named like a copy that are a link or a pipe are passed over with the reason, never read
// or copied; the tab starts on its own copy.
TEST_F(StartPolicy, ALinkOrAPipeNamedLikeACopyIsLeftOutWithTheReason) {
  const std::string sid = "7e2d9a55-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  const std::string key = keyOf(work);
  std::string mine = vxmtest::claudeTranscript(
      env->home(), key, sid, {vxmtest::claudeUserLine("fix the build", work, "2026-01-02T10:00:00Z")});
  std::string mineBytes = slurp(mine);
  std::string outside = env->root() + "/outside.jsonl";
  vxmtest::writeFile(outside, mineBytes + vxmtest::claudeReplyLine("not yours", "m", "2027-01-02T11:30:00Z") + "\n");
  std::string link = env->home() + "/.claude-accounts/l/projects/" + key + "/" + sid + ".jsonl";
  std::string pipe = env->home() + "/.claude-accounts/p/projects/" + key + "/" + sid + ".jsonl";
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  std::filesystem::create_directories(std::filesystem::path(pipe).parent_path());
  std::filesystem::create_symlink(outside, link);
  ASSERT_EQ(env->run("mkfifo", {pipe}).exit.code, 0);
  start();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  ASSERT_TRUE(waitTab("working")) << host->out() << host->err();
  auto said = [&](const std::string& path, const std::string& why) {
    return waitMsg([&](const json& m) {
      return m["t"] == "h.error" &&
             m["error"] == "left out " + path + " when looking for the newest copy of the conversation: " + why;
    });
  };
  EXPECT_TRUE(said(link, "it is a link, and only a conversation's own file is compared or copied")) << host->out();
  EXPECT_TRUE(said(pipe, "it is not a plain file (a pipe or a device), so it was neither read nor copied"))
      << host->out();
  EXPECT_EQ(slurp(mine), mineBytes) << "the linked file's newer entries were not taken";
}

TEST_F(StartPolicy, AHeldConversationIsTakenOverAndAnyCanBeRead) {
  const std::string sid = "0a1b2c3d-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  vxmtest::claudeTranscript(env->home(), keyOf(work), sid,
                            {vxmtest::claudeUserLine("hello", work, "2026-01-02T10:00:00Z"),
                             vxmtest::claudeReplyLine("hi \u001b[2Jthere", "m", "2026-01-02T10:00:05Z")});
  start();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out();
  int id = (*t)["tab"]["tab"];
  ASSERT_TRUE(waitOutput(id, "\u276f"));
  keys(id, "/exit 0\r");
  ASSERT_TRUE(waitMsg([&](const json& m) { return m["t"] == "h.tab.exit" && m["tab"] == id; }));

  // Another terminal holds it: a stand-in process with its session file.
  auto other = env->start("sleep", {"600"});
  ASSERT_TRUE(other) << other.error().text();
  int pid = (*other)->pid();
  vxmtest::writeFile(env->home() + "/.claude/sessions/" + std::to_string(pid) + ".json",
                     R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + sid + R"(","cwd":")" + work + "\"}");
  size_t from = msgs().size();
  send(R"({"t":"h.tab.lock","tab":)" + std::to_string(id) + "}");
  auto held = waitMsg([&](const json& m) { return m["t"] == "h.tab.lock"; }, 60s, from);
  ASSERT_TRUE(held) << host->out();
  EXPECT_EQ((*held)["holder"]["pid"], pid);
  EXPECT_EQ((*held)["holder"]["where"], "another terminal on this computer");

  // Declined: it keeps running.
  from = msgs().size();
  send(R"({"t":"h.tab.takeover","tab":)" + std::to_string(id) + "}");
  confirm(false, from);
  ASSERT_TRUE(waitMsg([&](const json& m) { return m["t"] == "h.tab.lock" && m.contains("holder"); }, 60s, from));
  EXPECT_TRUE(plat::pidRunning(pid));

  from = msgs().size();
  send(R"({"t":"h.tab.takeover","tab":)" + std::to_string(id) + "}");
  confirm(true, from);
  auto done = waitMsg([&](const json& m) { return m["t"] == "h.tab.lock" && m.value("done", false); }, 20s, from);
  ASSERT_TRUE(done) << host->out();
  auto ended = (*other)->wait(10s);
  EXPECT_EQ(ended.signal, 15) << "asked to stop, not killed";
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 2; })) << host->out();
  EXPECT_EQ(argvOf(starts("claude")[1]), (std::vector<std::string>{fakes + "/claude", "--resume", sid}));

  // Read-only: the running program goes and the transcript shows, escapes defused.
  from = msgs().size();
  send(R"({"t":"h.tab.readonly","tab":)" + std::to_string(id) + "}");
  auto out = waitMsg(
      [&](const json& m) {
        return m["t"] == "h.tab.out" && !m.contains("replay") && m["tab"] == id &&
               base::decodeBase64(m["b64"].get<std::string>())->starts_with("\x1b[0m");
      },
      10s, from);
  ASSERT_TRUE(out) << host->out();
  EXPECT_EQ(
      *base::decodeBase64((*out)["b64"].get<std::string>()),
      "\x1b[0m\x1b[2J\x1b[3J\x1b[H\x1b[1mYou\x1b[0m\r\nhello\r\n\r\n\x1b[1mClaude\x1b[0m\r\nhi ^[[2Jthere\r\n\r\n");
  auto row = waitMsg([&](const json& m) { return m["t"] == "h.tab" && m["tab"]["readonly"] == true; }, 60s, from);
  EXPECT_TRUE(row) << host->out();
}

TEST_F(StartPolicy, AConversationHeldInsideWSLIsNamedByItsDistributionAndStoppedThere) {
  const std::string sid = "3d4e5f60-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  vxmtest::claudeTranscript(env->home(), keyOf(work), sid,
                            {vxmtest::claudeUserLine("hello", work, "2026-01-02T10:00:00Z")});
  std::string wslRoot = env->root() + "/wsl";
  std::string local = vxmtest::wslDistro(wslRoot, "Deb");
  env->unset("VEXMOOR_NO_WSL");
  env->set("VEXMOOR_WSL_ROOT", wslRoot);
  env->set("VEXMOOR_WSL_EXE", vxmtest::fakeWslLauncher(env->root() + "/wslbin"));
  start();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  int id = (*t)["tab"]["tab"];
  ASSERT_TRUE(waitOutput(id, "\u276f"));
  keys(id, "/exit 0\r");
  ASSERT_TRUE(waitMsg([&](const json& m) { return m["t"] == "h.tab.exit" && m["tab"] == id; }));

  // Claude Code in the distribution holds it: a copy of sleep named claude, its session file there.
  std::string bin = env->root() + "/bin/claude";
  std::filesystem::create_directories(env->root() + "/bin");
  std::filesystem::copy_file("/bin/sleep", bin);
  auto other = env->start(bin, {"600"});
  ASSERT_TRUE(other) << other.error().text();
  int pid = (*other)->pid();
  vxmtest::writeFile(local + "/.claude/sessions/" + std::to_string(pid) + ".json",
                     R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + sid + "\"}");
  const std::string where = "another terminal (WSL Deb) on this computer";
  size_t from = msgs().size();
  send(R"({"t":"h.tab.lock","tab":)" + std::to_string(id) + "}");
  auto held = waitMsg([&](const json& m) { return m["t"] == "h.tab.lock"; }, kLoadedWait, from);
  ASSERT_TRUE(held) << host->out();
  EXPECT_EQ((*held)["holder"], json({{"pid", pid}, {"where", where}, {"server", false}}));

  from = msgs().size();
  send(R"({"t":"h.tab.takeover","tab":)" + std::to_string(id) + "}");
  auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, kLoadedWait, from);
  ASSERT_TRUE(q) << host->out();
  EXPECT_TRUE((*q)["text"].get<std::string>().starts_with("Vexmoor asks Claude Code in " + where + " (process " +
                                                          std::to_string(pid) + ") to stop."))
      << *q;
  send(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":true})");
  auto done =
      waitMsg([&](const json& m) { return m["t"] == "h.tab.lock" && m.value("done", false); }, kLoadedWait, from);
  ASSERT_TRUE(done) << host->out();
  EXPECT_EQ((*other)->wait(kLoadedWait).signal, 15) << "stopped through the distribution";
}

TEST_F(StartPolicy, ACodexConversationsLockHolderIsNamedAndOnlyACodexIsStopped) {
  const std::string sid = "019a0b1c-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  vxmtest::codexRollout(env->home(), sid, work, "tidy up");
  start();
  send(R"({"t":"h.tab.resume","provider":"codex","sid":")" + sid + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  int id = (*t)["tab"]["tab"];
  ASSERT_TRUE(waitOutput(id, "\u276f")) << output(id);
  auto lockAnswer = [&](size_t from) {
    return waitMsg([&](const json& m) { return m["t"] == "h.tab.lock" && m["tab"] == id; }, 60s, from);
  };
  size_t from = msgs().size();
  send(R"({"t":"h.tab.lock","tab":)" + std::to_string(id) + "}");
  auto free = lockAnswer(from);
  ASSERT_TRUE(free) << host->out();
  EXPECT_FALSE(free->contains("holder")) << *free;

  // Processes that hold the conversation's lock file open: a copy of sleep under each name.
  std::string lock = env->home() + "/.codex/thread-writer-locks/" + sid + ".lock";
  vxmtest::writeFile(lock, "");
  auto holder = [&](const std::string& name) {
    std::string bin = env->root() + "/bin/" + name;
    std::filesystem::create_directories(env->root() + "/bin");
    std::filesystem::copy_file("/bin/sleep", bin, std::filesystem::copy_options::skip_existing);
    auto c = env->start("sh", {"-c", "exec 3<'" + lock + "'; exec '" + bin + "' 600"});
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return std::unique_ptr<vxmtest::Child>();
    int pid = (*c)->pid();
    EXPECT_TRUE(waitFile([&] {
      plat::ProcStat st;
      return plat::readProcStat(pid, st) && st.comm == name;
    }));
    return std::move(*c);
  };

  // Not Codex: named, but never stopped.
  auto other = holder("sleep");
  ASSERT_TRUE(other);
  from = msgs().size();
  send(R"({"t":"h.tab.takeover","tab":)" + std::to_string(id) + "}");
  confirm(true, from);
  auto refused = waitMsg([](const json& m) { return m["t"] == "h.error"; }, 60s, from);
  ASSERT_TRUE(refused) << host->out();
  EXPECT_EQ((*refused)["error"], "the process that has it open is not Codex any more; try again");
  auto still = waitMsg([&](const json& m) { return m["t"] == "h.tab.lock" && m.contains("holder"); }, 60s, from);
  ASSERT_TRUE(still) << host->out();
  EXPECT_EQ((*still)["holder"]["pid"], other->pid());
  EXPECT_TRUE(plat::pidRunning(other->pid()));
  other.reset();

  auto codex = holder("codex");
  ASSERT_TRUE(codex);
  from = msgs().size();
  send(R"({"t":"h.tab.lock","tab":)" + std::to_string(id) + "}");
  auto held = lockAnswer(from);
  ASSERT_TRUE(held) << host->out();
  EXPECT_EQ((*held)["holder"],
            json({{"pid", codex->pid()}, {"where", "another terminal on this computer"}, {"server", false}}));
  from = msgs().size();
  send(R"({"t":"h.tab.takeover","tab":)" + std::to_string(id) + "}");
  auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 20s, from);
  ASSERT_TRUE(q) << host->out();
  EXPECT_EQ((*q)["title"], "Take over this conversation");
  EXPECT_EQ((*q)["text"].get<std::string>(),
            "Vexmoor asks another terminal on this computer (process " + std::to_string(codex->pid()) +
                ") to stop. It saves what it has written first, then this conversation opens here.");
  send(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":true})");
  auto done = waitMsg([&](const json& m) { return m["t"] == "h.tab.lock" && m.value("done", false); }, 20s, from);
  ASSERT_TRUE(done) << host->out();
  EXPECT_EQ(codex->wait(10s).signal, 15) << "asked to stop, not killed";
  // The tab's own Codex, still running, is told to reload.
  EXPECT_TRUE(waitFile([&] { return input("codex").ends_with("r"); })) << input("codex");
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class ResumeRepair : public vxmtest::AgentTabRun {
 protected:
  void SetUp() override {
    AgentTabRun::SetUp();
    zz = env->root() + "/zezaze";
    key = keyOf(work);
  }
  void tabs(const std::string& sid, const std::string& title) {
    vxmtest::writeFile(zz + "/tabs.json", R"([{"provider":"claude","Title":")" + title + R"(","SID":")" + sid +
                                              R"(","Cwd":")" + work + "\"}]");
  }
  std::string line(const std::string& uuid, const std::string& ts) {
    return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" + ts + "\"}\n";
  }
  std::string zz, key;
};

TEST_F(ResumeRepair, AnOlderCopyIsShownThenCopiedAndAForkOnlyWhenNamed) {
  const std::string sid = "1b2c3d4e-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  const std::string u1 = "11111111-2c1e-4f7e-9a43-1d2b3c4d5e6f", u2 = "22222222-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  std::string mine = env->home() + "/.claude/projects/" + key + "/" + sid + ".jsonl";
  std::string theirs = env->home() + "/.claude-accounts/w/projects/" + key + "/" + sid + ".jsonl";
  vxmtest::writeFile(mine, line(u1, "2026-03-14T08:15:00Z"));
  vxmtest::writeFile(theirs, line(u1, "2026-03-14T08:15:00Z") + line(u2, "2026-03-14T10:15:00Z"));
  tabs(sid, "Build fix");

  auto dry = env->vxm({"desk", "resume", "repair"});
  ASSERT_EQ(dry.exit.code, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("repair: dry run (nothing written; --apply to copy)\nBuild fix (" + sid + ")\n"))
      << dry.out;
  EXPECT_NE(dry.out.find("  dir picked: default (~/.claude)       "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  behind: 2h 0m\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  copy from: " + theirs + "\n"), std::string::npos) << dry.out;
  EXPECT_TRUE(dry.out.ends_with("1 tab(s) on an older or forked copy\n")) << dry.out;

  auto ok = env->vxm({"desk", "resume", "repair", "--apply"});
  ASSERT_EQ(ok.exit.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("  done\n"), std::string::npos) << ok.out;
  EXPECT_TRUE(ok.out.ends_with("1 tab(s) on an older or forked copy, 1 repaired\n")) << ok.out;
  EXPECT_EQ(slurp(mine), slurp(theirs));

  auto named = env->vxm({"desk", "resume", "repair", "--tab", "build FIX"});
  EXPECT_EQ(named.out, "repair: dry run (nothing written; --apply to copy)\nBuild fix (" + sid +
                           "): ok, default (~/.claude) holds the newest copy\n0 tab(s) on an older or forked copy\n");

  // A fork: the tab's copy went on after it resumed, and the other one has an entry it lacks.
  const std::string u3 = "33333333-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  vxmtest::writeFile(mine, line(u1, "2026-03-14T08:15:00Z") + line(u3, "2026-03-14T11:00:00Z"));
  auto skipped = env->vxm({"desk", "resume", "repair", "--apply"});
  EXPECT_NE(skipped.out.find("  skipped: forked; name it with --tab to replace its copy\n"), std::string::npos)
      << skipped.out;
  EXPECT_NE(slurp(mine), slurp(theirs));
  auto forced = env->vxm({"desk", "resume", "repair", "--apply", "--tab", "1B2C"});
  EXPECT_NE(forced.out.find("  forked from: w "), std::string::npos) << forced.out;
  EXPECT_NE(forced.out.find("  done\n"), std::string::npos) << forced.out;
  EXPECT_EQ(slurp(mine), slurp(theirs));

  auto bad = env->vxm({"desk", "resume", "repair", "--tab"});
  EXPECT_EQ(bad.exit.code, 1);
  EXPECT_TRUE(bad.err.starts_with("unknown: --tab\nvxm desk resume repair [--apply]")) << bad.err;
}

// The backup stamp a repair would write at `t`, in UTC.
std::string backupStamp(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(secs - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return buf;
}

TEST_F(ResumeRepair, ARunningTabIsNeverWrittenAndABackupThatCannotBeWrittenLeavesTheCopy) {
  const std::string sid = "2c3d4e5f-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  const std::string u1 = "11111111-2c1e-4f7e-9a43-1d2b3c4d5e6f", u2 = "22222222-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  std::string mine = env->home() + "/.claude/projects/" + key + "/" + sid + ".jsonl";
  std::string theirs = env->home() + "/.claude-accounts/w/projects/" + key + "/" + sid + ".jsonl";
  const std::string old = line(u1, "2026-03-14T08:15:00Z");
  vxmtest::writeFile(mine, old);
  vxmtest::writeFile(theirs, old + line(u2, "2026-03-14T10:15:00Z"));
  tabs(sid, "Build fix");

  // Another terminal runs the session: nothing is written, the way to repair it is shown.
  auto other = env->start("sleep", {"600"});
  ASSERT_TRUE(other) << other.error().text();
  std::string held = env->home() + "/.claude/sessions/" + std::to_string((*other)->pid()) + ".json";
  vxmtest::writeFile(held, R"({"pid":)" + std::to_string((*other)->pid()) + R"(,"sessionId":")" + sid + "\"}");
  auto live = env->vxm({"desk", "resume", "repair", "--apply", "--tab", sid});
  ASSERT_EQ(live.exit.code, 0) << live.err;
  EXPECT_NE(live.out.find("  skipped: it is running; this never stops a session. The resume supervisor restarts a "
                          "tab right after\n  /exit, so: vxm desk resume stop " +
                          sid + "; /exit in the tab; vxm desk resume repair --apply --tab " + sid +
                          ";\n  vxm desk "
                          "resume start " +
                          sid + " (then Open it again)\n"),
            std::string::npos)
      << live.out;
  EXPECT_TRUE(live.out.ends_with("1 tab(s) on an older or forked copy, 0 repaired\n")) << live.out;
  EXPECT_EQ(slurp(mine), old);
  other->reset();
  std::filesystem::remove(held);

  // Every backup name of the next minute is taken by a folder: the copy stays as it was.
  auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 60; s++) std::filesystem::create_directories(mine + ".vxm-older-" + backupStamp(now + s * 1s));
  auto blocked = env->vxm({"desk", "resume", "repair", "--apply"});
  ASSERT_EQ(blocked.exit.code, 0) << blocked.err;
  EXPECT_NE(blocked.out.find("  failed: could not write the backup: "), std::string::npos) << blocked.out;
  EXPECT_EQ(blocked.out.find("could not keep the older copy"), std::string::npos) << blocked.out;
  EXPECT_TRUE(blocked.out.ends_with("1 tab(s) on an older or forked copy, 0 repaired\n")) << blocked.out;
  EXPECT_EQ(slurp(mine), old);
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class SessionRequests : public vxmtest::AgentTabRun {
 protected:
  json ask(const std::string& line) {
    vxmtest::xdTestConn conn(env->root() + "/xd/xd.sock");
    EXPECT_TRUE(conn.send(line + "\n"));
    auto got = conn.line();
    return got ? json::parse(*got, nullptr, false) : json();
  }
};

TEST_F(SessionRequests, NamePinAndPromoteReachTheSessionAndItsTab) {
  env->set("VEXMOOR_XD", "1");
  start();
  ASSERT_TRUE(waitFile([&] { return vxmtest::xdTestConn(env->root() + "/xd/xd.sock").ok(); }, 60s)) << host->err();
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out();
  std::string sid = (*t)["tab"]["sid"];
  std::string zz = env->root() + "/zezaze";

  size_t from = msgs().size();
  EXPECT_EQ(ask(R"({"op":"name","provider":"claude","sid":")" + sid + R"(","title":"Release notes"})"),
            json({{"ok", true}}));
  auto renamed =
      waitMsg([](const json& m) { return m["t"] == "h.tab" && m["tab"]["title"] == "Release notes"; }, 10s, from);
  EXPECT_TRUE(renamed) << host->out();
  EXPECT_NE(slurp(zz + "/session-prefs.json").find("Release notes"), std::string::npos);

  // A "pin" without "pin" unpins.
  EXPECT_EQ(ask(R"({"op":"pin","provider":"claude","sid":")" + sid + R"(","pin":true})")["ok"], true);
  ASSERT_TRUE(waitFile([&] { return slurp(zz + "/session-prefs.json").find("\"claude:" + sid) != std::string::npos; }));
  EXPECT_EQ(ask(R"({"op":"pin","provider":"claude","sid":")" + sid + "\"}")["ok"], true);

  struct row {
    std::string line, error;
  };
  const row rows[] = {
      {R"({"op":"name","provider":"nobody","sid":"x"})", "no such session"},
      {R"({"op":"promote","id":"t99"})", "no session \"t99\" on this device"},
      {R"({"op":"shout"})", "unknown op \"shout\""},
  };
  for (const auto& r : rows) {
    json a = ask(r.line);
    EXPECT_EQ(a["ok"], false) << r.line;
    EXPECT_EQ(a.value("error", ""), r.error) << r.line;
  }

  from = msgs().size();
  EXPECT_EQ(ask(R"({"op":"promote","id":"t)" + std::to_string((*t)["tab"]["tab"].get<int>()) + "\"}")["ok"], true);
  EXPECT_TRUE(waitMsg([](const json& m) { return m["t"] == "h.sessions"; }, 60s, from)) << host->out();
  json parents = json::parse(slurp(zz + "/session-parents.json"));
  EXPECT_EQ(parents["claude:" + sid].value("how", ""), "top") << parents;
}

}  // namespace
