// Agent tabs of the in-process desk host with fake agent programs on real pseudo terminals:
// the command line, the environment and the folder they start with, the sign-in they need,
// the answers when a program or a conversation is missing, resuming and reopening, git's
// settings, "Agents never ask" for Codex, and a conversation that lives inside WSL.
#include <algorithm>
#include <fstream>
#include <regex>

#include "agent_fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vxmtest::AgentTabRun;

// Drives a vxm desk-host child process with one JSON request per line and compares two records:
// the messages the host prints, and what the fake agent noted about its own start (command line,
// folder, environment). The two are written by different processes, so a tab reported as working
// does not prove that the start is on disk yet, and tests wait for it with waitFile or for the
// program's prompt. The host takes its environment when it starts, so variables have to be set
// before start(). argvOf takes the command line out of one recorded start.
std::vector<std::string> argvOf(const json& start) { return start["argv"].get<std::vector<std::string>>(); }

TEST_F(AgentTabRun, ANewClaudeTabStartsOnItsOwnSessionWithItsOwnEnvironment) {
  // Four variables with known values, of which only the Anthropic key may reach a Claude tab. The
  // other provider's key and the host's own VEXMOOR_ and VXM_ settings must be gone from the
  // recorded environment.
  env->set("OPENAI_API_KEY", "sk-openai");
  env->set("ANTHROPIC_API_KEY", "sk-anthropic");
  env->set("VEXMOOR_SOMETHING", "host only");
  env->set("VXM_SOMETHING", "host only");
  start();
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  int id = (*t)["tab"]["tab"];
  EXPECT_EQ(id, 1);
  EXPECT_EQ((*t)["tab"]["kind"], "agent");
  EXPECT_EQ((*t)["tab"]["provider"], "claude");
  EXPECT_EQ((*t)["tab"]["account"], "me@example.com");
  // The prompt sign in the tab's output shows that the program runs and that its terminal is
  // relayed.
  ASSERT_TRUE(waitOutput(id, "\u276f")) << output(id);
  ASSERT_TRUE(waitFile([&] { return !starts("claude").empty(); }));

  json s = starts("claude")[0];
  auto argv = argvOf(s);
  ASSERT_EQ(argv.size(), 3u) << s["argv"];
  EXPECT_EQ(argv[0], fakes + "/claude");
  EXPECT_EQ(argv[1], "--session-id");
  // A random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(
      std::regex_match(argv[2], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << argv[2];
  // The host chooses the id and hands it to the program, so the tab knows its conversation from
  // the start and can resume it later.
  EXPECT_EQ((*t)["tab"]["sid"], argv[2]);
  EXPECT_EQ(s["cwd"], work);
  json e = s["env"];
  // Reading with an empty default turns a missing variable into a failed comparison instead of an
  // exception.
  EXPECT_TRUE(std::regex_match(e.value("VEXMOOR_XD_KEY", ""), std::regex("[0-9a-f]{24}"))) << e;
  EXPECT_EQ(e.value("TERM", ""), "xterm-256color");
  EXPECT_EQ(e.value("COLORTERM", ""), "truecolor");
  EXPECT_EQ(e.value("TERM_PROGRAM", ""), "Vexmoor");
  EXPECT_EQ(e.value("VEXMOOR_DESK_TAB", ""), "1");
  // Provider and session id joined by a colon, the same form the link log uses for a tab's
  // session.
  EXPECT_EQ(e.value("VEXMOOR_PARENT_SESSION", ""), "claude:" + argv[2]);
  EXPECT_EQ(e.value("VEXMOOR_VXM", ""), vxmtest::binPath("vxm"));
  EXPECT_EQ(e.value("ANTHROPIC_API_KEY", ""), "sk-anthropic");
  EXPECT_FALSE(e.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(e.contains("VEXMOOR_SOMETHING"));
  EXPECT_FALSE(e.contains("VXM_SOMETHING"));
  // The fixture sets this one for the host itself, so it shows that a setting the host really uses
  // is held back too.
  EXPECT_FALSE(e.contains("VEXMOOR_DESK_NO_KEEP"));
  EXPECT_FALSE(e.contains("CLAUDE_CONFIG_DIR")) << "the default sign-in needs no folder";
}

TEST_F(AgentTabRun, ACodexTabKeepsItsOwnKeysAndReportsItsExitCode) {
  env->set("OPENAI_API_KEY", "sk-openai");
  env->set("ANTHROPIC_API_KEY", "sk-anthropic");
  env->set("VEXMOOR_DESK_PANE", "0");
  start();
  // Nothing creates the folder "gone", so the request names a place the program cannot start in.
  send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "/gone\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  int id = (*t)["tab"]["tab"];
  ASSERT_TRUE(waitOutput(id, "\u276f")) << output(id);
  json s = starts("codex").at(0);
  // A new Codex tab gets no session id and no options, unlike a Claude tab.
  EXPECT_EQ(argvOf(s), std::vector<std::string>{fakes + "/codex"});
  EXPECT_EQ(s["cwd"], env->home()) << "a folder that does not exist starts the program at home";
  EXPECT_EQ(s["env"].value("OPENAI_API_KEY", ""), "sk-openai");
  EXPECT_FALSE(s["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(s["env"].contains("VEXMOOR_DESK_TAB")) << "no pane variables with the panes off";
  // Turning the panes off removes the tab variable but not this key.
  EXPECT_TRUE(s["env"].contains("VEXMOOR_XD_KEY"));

  // The carriage return is what the Enter key sends on a terminal. The fake ends with the number
  // given, so 3 can be told apart from an ordinary end or a crash with 1.
  keys(id, "/exit 3\r");
  // The end is reported twice: as a message of its own with the code, and in the tab's row, which
  // the next wait looks for.
  auto x = waitMsg([&](const json& m) { return m["t"] == "h.tab.exit" && m["tab"] == id; });
  ASSERT_TRUE(x) << host->out();
  EXPECT_EQ((*x)["code"], 3);
  auto after = waitMsg([&](const json& m) { return m["t"] == "h.tab" && m["tab"]["exit"] == 3; });
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["tab"]["state"], "exited");
}

TEST_F(AgentTabRun, RefusalsAndMissingPieces) {
  // SetUp signed in a default account; it is taken away before the host starts, so the host never
  // sees it.
  signOut();
  start();
  send(R"({"t":"h.tab.new","provider":"bogus"})");
  auto err = waitMsg([](const json& m) { return m["t"] == "h.error"; });
  ASSERT_TRUE(err) << host->out();
  EXPECT_EQ((*err)["error"], "unknown provider \"bogus\"");

  // A conversation that must continue needs a signed-in sign-in; a new one starts anyway.
  const std::string held = "1d5c0f0e-5b7f-4a86-9b8e-2c2f3f1f7a10";
  // With the transcript in place the conversation is known on this computer, so the refusal below
  // comes from the missing sign-in and not from an unknown id.
  vxmtest::claudeTranscript(env->home(), "-w", held, {vxmtest::claudeUserLine("hi", work, "2026-01-02T10:00:00Z")});
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + held + "\"}");
  auto out = waitTab("exited");
  ASSERT_TRUE(out) << host->out();
  EXPECT_EQ((*out)["tab"]["why"],
            "No Claude account on this computer is signed in. Sign in under Accounts (or run cc1 in a terminal), then "
            "Open it again.");
  // Marks that signing in would help, so a reader of the row need not go by the wording of why.
  EXPECT_EQ((*out)["tab"]["signin"], true);

  // The fixture lays down fakes for claude and codex only. A missing program is not an h.error
  // like an unknown provider: a tab row is still made, already ended and marked as missing.
  send(R"({"t":"h.tab.new","provider":"grok"})");
  auto missing = waitMsg([](const json& m) { return m["t"] == "h.tab" && m.contains("missing"); });
  ASSERT_TRUE(missing) << host->out();
  EXPECT_EQ((*missing)["missing"], true);
  EXPECT_EQ((*missing)["tab"]["provider"], "grok");
  EXPECT_EQ((*missing)["tab"]["state"], "exited");

  // This id differs from the one above in its first digit and has no transcript, so the answer is
  // h.tab.unknown instead of a tab.
  send(R"({"t":"h.tab.resume","provider":"claude","sid":"0d5c0f0e-5b7f-4a86-9b8e-2c2f3f1f7a10"})");
  auto unknown = waitMsg([](const json& m) { return m["t"] == "h.tab.unknown"; });
  ASSERT_TRUE(unknown) << host->out();
  EXPECT_EQ((*unknown)["sid"], "0d5c0f0e-5b7f-4a86-9b8e-2c2f3f1f7a10");
  EXPECT_TRUE((*unknown)["why"].get<std::string>().starts_with("This conversation is not on this computer"));
  // Neither of the two Claude resumes may have started the program before it was turned down.
  EXPECT_TRUE(starts("claude").empty());
}

TEST_F(AgentTabRun, AResumedConversationStartsInItsFolderAndAgainOnlyWhenItEnded) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  // The transcript's user line carries the folder, which is where the resumed program is expected
  // to start; the request itself names none.
  vxmtest::claudeTranscript(env->home(), "-work", sid,
                            {vxmtest::claudeUserLine("fix the build", work, "2026-01-02T10:00:00Z")});
  start();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  int id = (*t)["tab"]["tab"];
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 1; }));
  json s = starts("claude")[0];
  // An existing conversation is passed with --resume; --session-id is for new ones.
  EXPECT_EQ(argvOf(s), (std::vector<std::string>{fakes + "/claude", "--resume", sid}));
  EXPECT_EQ(s["cwd"], work);

  // A second resume of a live tab only selects it.
  size_t from = msgs().size();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  // Looks only at messages after from, so rows printed for the first resume cannot match.
  auto sel = waitMsg([&](const json& m) { return m["t"] == "h.tab" && m.contains("select"); }, 60s, from);
  ASSERT_TRUE(sel);
  EXPECT_EQ((*sel)["tab"]["tab"], id);
  EXPECT_EQ(starts("claude").size(), 1u);

  // Once it ended, a resume starts it again on the same tab and conversation.
  keys(id, "/exit 0\r");
  // The exit has to be seen first: while the tab is live, a resume would only select it and the
  // second start would not come.
  ASSERT_TRUE(waitMsg([&](const json& m) { return m["t"] == "h.tab.exit" && m["tab"] == id; }));
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 2; })) << host->out();
  // The second start has the same command line as the first, so the conversation goes on instead
  // of a new one being made.
  EXPECT_EQ(argvOf(starts("claude")[1]), (std::vector<std::string>{fakes + "/claude", "--resume", sid}));

  // "h.tab.reopen" does the same for a tab whose program ended.
  keys(id, "/exit 0\r");
  from = msgs().size();
  // The output still holds the exit message of this tab's first run; searching from here keeps it
  // from matching.
  ASSERT_TRUE(waitMsg([&](const json& m) { return m["t"] == "h.tab.exit" && m["tab"] == id; }, 60s, from));
  // Reopen names the tab and not the conversation; the host has to know from the tab what to
  // start.
  send(R"({"t":"h.tab.reopen","tab":)" + std::to_string(id) + "}");
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 3; })) << host->out();
}

TEST_F(AgentTabRun, GitGetsTheLoginsOwnSettingsAndTheServiceAccount) {
  const std::string cfg = env->configDir();
  const std::string base = "https://git.example.test";
  // One row of the table: what the host starts with, and what the tab's git must then see. A first
  // of -1 means that no entries may be added.
  struct gitCase {
    std::string name;
    bool account;                                           // a git account is kept for the login
    std::vector<std::pair<std::string, std::string>> host;  // the host's own git variables
    std::string global;                                     // GIT_CONFIG_GLOBAL the tab gets ("" none)
    int first;                                              // the number of the first entry added
  };
  // Git reads extra settings from numbered KEY and VALUE pairs and a COUNT. With nothing set by
  // the host, the four new entries are 0 to 3 and the count is 4. With one host entry at 0, they
  // are 1 to 4 and the count is 5.
  const gitCase cases[] = {
      {"login's own settings and the account", true, {}, cfg + "/gitconfig", 0},
      {"the host's settings stay",
       true,
       {{"GIT_CONFIG_GLOBAL", "/elsewhere/gitconfig"},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.pager"},
        {"GIT_CONFIG_VALUE_0", "cat"}},
       "/elsewhere/gitconfig",
       1},
      {"no account: no entries", false, {}, cfg + "/gitconfig", -1},
  };
  vxmtest::writeFile(cfg + "/gitconfig", "[user]\n\tname = Me\n");
  // A kept account counts for the service it was asked of: the host's is a loopback address
  // nobody answers on.
  const std::string server = "http://127.0.0.1:1";
  env->set("VEXMOOR_URL", server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files and variables outlast a round of the loop, so each case first clears what the one
    // before it left.
    std::filesystem::remove(cfg + "/git-account.json");
    if (c.account)
      vxmtest::writeFile(cfg + "/git-account.json",
                         json{{"server", server}, {"base", base + "/"}, {"user", "me"}}.dump());
    for (const char* n : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"})
      env->unset(n);
    for (const auto& [k, v] : c.host) env->set(k, v);
    // Without this, starts("codex")[0] would be the first case's start in every later round.
    std::filesystem::remove(logs + "/codex.starts");
    start();
    send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "\"}");
    ASSERT_TRUE(waitFile([&] { return !starts("codex").empty(); })) << host->out() << host->err();
    json e = starts("codex")[0]["env"];
    EXPECT_EQ(e.value("GIT_CONFIG_GLOBAL", ""), c.global);
    if (c.first < 0) {
      EXPECT_FALSE(e.contains("GIT_CONFIG_COUNT")) << e;
      EXPECT_FALSE(e.contains("GIT_CONFIG_KEY_0")) << e;
    } else {
      auto key = [&](int i) { return e.value("GIT_CONFIG_KEY_" + std::to_string(c.first + i), ""); };
      auto value = [&](int i) { return e.value("GIT_CONFIG_VALUE_" + std::to_string(c.first + i), ""); };
      EXPECT_EQ(e.value("GIT_CONFIG_COUNT", ""), std::to_string(c.first + 4));
      // The kept base ends in a slash, but the key has to be built without it.
      EXPECT_EQ(key(0), "credential." + base + ".helper");
      EXPECT_EQ(value(0), "");
      EXPECT_EQ(key(1), "credential." + base + ".helper");
      // Git runs a helper that begins with an exclamation mark as a shell command, which is why a
      // variable assignment can stand in front of the program.
      EXPECT_TRUE(value(1).starts_with("!VEXMOOR_URL=")) << value(1);
      EXPECT_NE(value(1).find(" --config-dir " + cfg + " git-credential"), std::string::npos) << value(1);
      EXPECT_EQ(key(2), "url." + base + "/me/.insteadOf");
      EXPECT_EQ(value(2), "vxm:");
      EXPECT_EQ(value(3), "vxm:me/");
      // The host's own entry keeps its number; reusing 0 would silently drop the person's pager
      // setting.
      if (c.first > 0) EXPECT_EQ(e.value("GIT_CONFIG_KEY_0", ""), "core.pager");
    }
    EXPECT_FALSE(e.contains("GIT_TERMINAL_PROMPT")) << "an agent's own git may ask the person";
    // Each case needs a host of its own, as the environment is fixed at its start. The host ends
    // when its input closes, and the reset leaves TearDown nothing to close a second time.
    host->closeStdin();
    ASSERT_FALSE(host->wait(std::chrono::seconds(20)).timedOut);
    host.reset();
  }
}

TEST_F(AgentTabRun, UnderNeverAskACodexTabSkipsEveryPrompt) {
  // This starts the host itself and returns once the setting is reported as on, so there is no
  // start() here and the tab request cannot overtake the setting.
  startNeverAsk();
  send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  EXPECT_EQ((*t)["tab"]["noask"], true);
  ASSERT_TRUE(waitFile([&] { return !starts("codex").empty(); }));
  json s = starts("codex")[0];
  // The quotes are part of the arguments as the program receives them; they are not left over from
  // a shell.
  EXPECT_EQ(argvOf(s), (std::vector<std::string>{fakes + "/codex", "-c", "approval_policy=\"never\"", "-c",
                                                 "sandbox_mode=\"danger-full-access\""}));
  EXPECT_EQ(s["env"].value("VEXMOOR_NOASK", ""), "1");
  EXPECT_TRUE(s["env"].contains("VEXMOOR_NOASK_COORD")) << s["env"];
}

TEST_F(AgentTabRun, AConversationThatLivesOnlyInsideWSLStartsThere) {
  const std::string sid = "2b7e51c4-8d3a-4f1e-9c6b-5a4d3c2b1a09";
  const std::string root = env->root() + "/wsl";
  // The fixture switches WSL off for its tests, so this one has to take that back before the host
  // starts.
  env->unset("VEXMOOR_NO_WSL");
  env->set("VEXMOOR_WSL_ROOT", root);
  env->set("FAKE_WSL_ROOT", root);  // the tab's launcher runs without our own variables
  const std::string launcher = vxmtest::fakeWslLauncher(env->root() + "/wslbin");
  env->set("VEXMOOR_WSL_EXE", launcher);
  env->set("FAKE_WSL_LOG", logs + "/wsl.runs");
  // The distribution is a plain folder here: home is its path as the test sees it, while the
  // conversation and the launcher use /home/me. The folder /home/me/app inside is therefore home +
  // "/app" outside.
  std::string home = vxmtest::wslDistro(root, "Deb");
  vxmtest::fakeAgent(home + "/.local/bin", "claude");
  std::filesystem::create_directories(home + "/app");
  vxmtest::claudeTranscript(home, "-home-me-app", sid,
                            {vxmtest::claudeUserLine("fix the WSL build", "/home/me/app", "2026-01-02T10:00:00Z")});
  start();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  EXPECT_EQ((*t)["tab"]["where"], "WSL Deb");
  EXPECT_EQ((*t)["tab"]["cwd"], "/home/me/app");
  ASSERT_TRUE(waitFile([&] { return !starts("claude").empty(); })) << host->out();

  // The launcher got the distribution, the conversation's folder and the program's command line.
  std::vector<std::string> run;
  std::ifstream runs(logs + "/wsl.runs");
  // The log also holds launcher runs that start no agent. The filter keeps runs that name a
  // distribution and end in an exec command, and the last of them wins.
  for (std::string l; std::getline(runs, l);)
    if (auto a = json::parse(l).get<std::vector<std::string>>();
        a.size() > 2 && a[1] == "-d" && a.back().starts_with("exec "))
      run = a;
  // The launcher sets the folder, and a login shell (sh -lc) reads the profile before exec
  // replaces it with the agent. The program's path is the one inside the distribution.
  EXPECT_EQ(run, (std::vector<std::string>{launcher, "-d", "Deb", "--cd", "/home/me/app", "--", "sh", "-lc",
                                           "exec /home/me/.local/bin/claude --resume " + sid}));
  json s = starts("claude")[0];
  // The fake reports paths as seen from outside, so the same program and folder appear below home
  // here.
  EXPECT_EQ(argvOf(s), (std::vector<std::string>{home + "/.local/bin/claude", "--resume", sid}));
  EXPECT_EQ(s["cwd"], home + "/app");
  // WSL passes on only those variables that WSLENV lists, so the key would not reach the agent
  // without this entry.
  EXPECT_EQ(s["env"].value("WSLENV", ""), "VEXMOOR_XD_HOOK:VEXMOOR_XD_KEY");
  EXPECT_TRUE(s["env"].contains("VEXMOOR_XD_KEY"));
}

// A link clicked in the owner's own Claude tab opens in the default browser (the test reads
// "h.open": no browser is involved); a link that is not http or https, or one for a tab that
// does not exist, gets no message at all.
TEST_F(AgentTabRun, AnOwnersTabLinkOpensOutsideAndOthersAreIgnored) {
  start();
  send(R"({"t":"h.account","account":"a@x.test"})");
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  const int id = (*t)["tab"]["tab"];
  const std::string sid = (*t)["tab"]["sid"];
  // Taken before the click is sent, so the searches below see only what the host said after it.
  size_t from = msgs().size();
  send(R"({"t":"h.tab.link","tab":)" + std::to_string(id) + R"(,"url":"https://e.test/doc","where":""})");
  auto answer = waitMsg([](const json& m) { return m["t"] == "h.tab.link"; }, vxmtest::kLoadedWait, from);
  ASSERT_TRUE(answer) << host->err();
  // Compares the whole message, so an extra or a missing field fails too.
  EXPECT_EQ(*answer, (json{{"t", "h.tab.link"}, {"tab", id}, {"url", "https://e.test/doc"}, {"target", "outside"}}));
  // Taken after the answer has arrived. As h.open must come before the answer, one that is missing
  // here was not merely late.
  auto all = msgs();
  std::vector<json> opens;
  size_t answerAt = 0;
  for (size_t i = from; i < all.size(); i++) {
    if (all[i]["t"] == "h.open") opens.push_back(all[i]);
    if (all[i]["t"] == "h.tab.link") answerAt = i;
  }
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0], (json{{"t", "h.open"}, {"url", "https://e.test/doc"}, {"where", "default"}}));
  // Both positions count from the start of all, so they can be compared: the link is opened first
  // and answered afterwards.
  EXPECT_LT(std::find(all.begin() + static_cast<long>(from), all.end(), opens[0]) - all.begin(),
            static_cast<long>(answerAt));
  // The click must also leave a line in the log, tied to the tab by the provider and session id
  // and not by its number.
  std::ifstream log(env->root() + "/zezaze/open-log.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  json row = json::parse(line);
  EXPECT_EQ(row["session"], "claude:" + sid);
  EXPECT_EQ(row["asked"], "pane");
  EXPECT_EQ(row["result"], "allowed");

  from = msgs().size();
  // An address with another scheme on a real tab, then a good address on a tab number that was
  // never given out. Each has one thing wrong, so each check is tried alone.
  send(R"({"t":"h.tab.link","tab":)" + std::to_string(id) + R"(,"url":"ftp://e.test/f","where":"default"})");
  send(R"({"t":"h.tab.link","tab":99,"url":"https://e.test/doc","where":"default"})");
  // A good link after them is answered; neither of the two said anything.
  send(R"({"t":"h.tab.link","tab":)" + std::to_string(id) + R"(,"url":"https://e.test/last","where":"default"})");
  ASSERT_TRUE(waitMsg([](const json& m) { return m["t"] == "h.tab.link" && m["url"] == "https://e.test/last"; },
                      vxmtest::kLoadedWait, from));
  all = msgs();
  // Goes through everything since from, not just the first match: an error, or a link or open
  // message for either ignored click, would show up here. Other kinds of messages may come in
  // between.
  for (size_t i = from; i < all.size(); i++) {
    EXPECT_NE(all[i]["t"], "h.error") << all[i].dump();
    if (all[i]["t"] == "h.tab.link" || all[i]["t"] == "h.open") EXPECT_EQ(all[i]["url"], "https://e.test/last");
  }
}

}  // namespace
