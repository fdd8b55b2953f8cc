// The readers and text rules of the agent programs' files, on real files in a private home.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "agentfiles.h"
#include "agents/agents.h"
#include "agents/sessfile.h"
#include "base/text.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "internal.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using vxmtest::writeFile;

class AgentFiles : public vxmtest::HomeWorld {
 protected:
  AgentFiles()
      : HomeWorld("vxm-agents-", {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "AI_STATE_DIR", "FLEET_CLAUDE_DIRS",
                                  "VEXMOOR_WSL_EXE", "VEXMOOR_WSL_ROOT", "NPM_CONFIG_PREFIX"}) {}
  std::string home() const { return root + "/home"; }
};

TEST(AgentText, VagueAsks) {
  struct Case {
    std::string text;
    bool vague;
  } cases[] = {
      {"", true},
      {"...", true},
      {"\u2026", true},
      {"-h", true},
      {"\u2014 what", true},
      {"/tmp/x.log", true},
      {"C:\\work", true},
      {"~/notes.md", true},
      {"refactor", true},
      {"internationalize", false},  // one word of 16 characters
      {"git status", true},
      {"npm test", true},
      {"fix the login page", false},
      {"git please fix the whole thing", false},
      {"make it faster", true},
      {"speed it up", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vagueAsk(c.text), c.vague) << c.text;
}

TEST(AgentText, CleanTitleAndMessageText) {
  EXPECT_EQ(cleanTitle("  fix\n the\t\tlogin   page "), "fix the login page");
  std::string long120(120, 'a');
  std::string cut = cleanTitle(long120);
  EXPECT_EQ(cut, std::string(89, 'a') + "\u2026");
  std::string accents;
  for (int i = 0; i < 100; i++) accents += "\u00e9";
  EXPECT_EQ(cleanTitle(accents), accents.substr(0, 89 * 2) + "\u2026");  // characters, not bytes

  auto j = [](const char* s) { return nlohmann::json::parse(s); };
  EXPECT_EQ(messageText(j(R"("plain")")), "plain");
  EXPECT_EQ(messageText(j(R"({"content":[{"type":"image"},{"type":"text","text":""},{"text":"second"}]})")), "second");
  EXPECT_EQ(messageText(j(R"({"content":{"content":"nested"}})")), "nested");
  EXPECT_EQ(messageText(j(R"(42)")), "");
}

TEST(AgentText, TimesWaitsAndHandOvers) {
  EXPECT_EQ(parseTSText("2026-01-02T08:00:00Z"), 1767340800);
  EXPECT_EQ(parseTSText("2026-01-02T09:00:00.123+01:00"), 1767340800);
  EXPECT_EQ(parseTSText("2026-01-02 08:00:00"), 0);
  EXPECT_EQ(parseTSText("2026-01-02T08:00:00"), 0);
  EXPECT_EQ(parseTS(nlohmann::json(1767340800)), 0);

  EXPECT_TRUE(isWaitTool("BashOutput", ""));
  EXPECT_TRUE(isWaitTool("Bash", "sleep 30"));
  EXPECT_TRUE(isWaitTool("Bash", "make; sleep 5"));
  EXPECT_TRUE(isWaitTool("", "until test -f done; do sleep 1; done"));
  EXPECT_TRUE(isWaitTool("", "tail -f build.log"));
  EXPECT_FALSE(isWaitTool("Bash", "nosleep 3"));
  EXPECT_FALSE(isWaitTool("Bash", "sleep later"));

  std::string hand = R"x("# Hand-over: you are continuing a session that ran in codex (work, session abc123-def)")x";
  EXPECT_EQ(contOf(R"({"content":)" + hand, "claude", "x"), "codex:abc123-def");
  EXPECT_EQ(contOf(R"({"type":"tool_use"} )" + hand, "claude", "x"), "");
  EXPECT_EQ(contOf(hand, "codex", "abc123-def"), "");  // names itself
  EXPECT_EQ(contOf(R"x("# Hand-over: you are continuing a session that ran in other (w, session abc123-def)")x",
                   "claude", "x"),
            "");
  EXPECT_EQ(contOf(R"x("# Hand-over: you are continuing a session that ran in grok (w, session abc)")x", "claude", "x"),
            "");  // an id too short
}

TEST(AgentText, LaneSpecsAndLabels) {
  EXPECT_EQ(splitEffort("gpt-5-codex-HIGH"), (std::pair<std::string, std::string>{"gpt-5-codex", "high"}));
  EXPECT_EQ(splitEffort(" grok-4 "), (std::pair<std::string, std::string>{"grok-4", ""}));
  EXPECT_EQ(runLabel("me@example.com"), "");
  EXPECT_EQ(runLabel(std::string(41, 'a')), "");
  EXPECT_EQ(runLabel(" work "), "work");
  EXPECT_EQ(claudeAccountOf("/h/.claude/projects/-p/s.jsonl"), "default");
  EXPECT_EQ(claudeAccountOf("/h/.claude-accounts/work/projects/-p/s.jsonl"), "work");
  EXPECT_EQ(claudeAccountOf("/h/.claude-work/projects/-p/s.jsonl"), "claude-work");
  EXPECT_EQ(fileURIPath("file:///C:/My%20Work/app"), "C:/My Work/app");
  EXPECT_EQ(fileURIPath("file:///home/me/app"), "/home/me/app");
  EXPECT_EQ(fileURIPath("https://x/y"), "");
}

TEST_F(AgentFiles, LaneRunFacts) {
  struct Case {
    std::string log, resolved, model, effort, account;
  } cases[] = {
      {"t0 lane start on codex-work:gpt-5-codex-HIGH (resumed)\n", "", "gpt-5-codex", "high", "work"},
      {"t0 lane start on grok\n", "", "grok", "", ""},
      {"t0 lane start on agy\n", "", "gemini", "", ""},
      {"t0 lane start on codex\n", "", "", "", ""},
      {"t0 lane start on api:openai gpt-4.1\n", "", "gpt-4.1", "", "api openai"},
      {"t0 lane start on max\n", "claude-opus\n", "claude-opus", "", "max"},
      {"t0 lane start on max\nt1 model resolved -> claude-sonnet\n", "", "claude-sonnet", "", "max"},
      {"t0 lane start on max\n", "auto-fast", "", "", "max"},
      {"t0 lane start on me@example.com\n", "", "", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = root + "/lane" + std::to_string(n++);
    writeFile(dir + "/launch.log", c.log);
    if (!c.resolved.empty()) writeFile(dir + "/model.resolved", c.resolved);
    laneFacts f = laneMeta(dir);
    EXPECT_EQ(f.model, c.model) << c.log;
    EXPECT_EQ(f.effort, c.effort) << c.log;
    EXPECT_EQ(f.account, c.account) << c.log;
  }
  // A lane's facts fill only what the transcript left open.
  otherSession row;
  row.Model = "from-transcript";
  runMetaFill(row, root + "/lane0");
  EXPECT_EQ(row.Model, "from-transcript");
  EXPECT_EQ(row.Effort, "");
  EXPECT_EQ(row.Account, "work");
}

TEST_F(AgentFiles, HeadTailReadsOnlyTheEnds) {
  std::string path = root + "/t.jsonl";
  writeFile(path, "first\r\nsecond\n" + std::string(300, 'x') + "\nlast line\nend");
  auto [head, tail] = headTail(path, 20);
  EXPECT_EQ(head, (std::vector<std::string>{"first", "second", "xxxxxx"}));  // the cut line comes along
  EXPECT_EQ(tail, (std::vector<std::string>{"last line", "end"}));
  auto [h2, t2] = headTail(path, 1000);
  EXPECT_EQ(h2.size(), 5u);
  EXPECT_TRUE(t2.empty());
  auto [h3, t3] = headTail(root + "/missing", 10);
  EXPECT_TRUE(h3.empty() && t3.empty());
}

TEST_F(AgentFiles, ClaudeTitleSources) {
  using vxmtest::claudeUserLine;
  std::string ts = "2026-01-02T07:00:00Z";
  struct Case {
    std::vector<std::string> lines;
    std::string title, gist;
  } cases[] = {
      {{claudeUserLine("<command-name>/init</command-name>", "/a", ts), claudeUserLine("add a dark mode", "/a", ts)},
       "add a dark mode",
       ""},
      {{claudeUserLine("add a dark mode", "/a", ts), R"({"type":"custom-title","customTitle":"Dark mode"})"},
       "Dark mode",
       ""},
      {{R"({"type":"ai-title","aiTitle":"AI one"})", R"({"type":"summary","summary":"Summary"})",
        claudeUserLine("add a dark mode", "/a", ts)},
       "AI one",
       ""},
      {{claudeUserLine("add a dark mode", "/a", ts), R"({"type":"summary","summary":"Summary"})",
        R"({"type":"ai-title","aiTitle":"AI two"})"},
       "AI two",
       ""},
      {{claudeUserLine("git status", "/a", ts), vxmtest::claudeReplyLine("On branch main\nnothing to commit", "m", ts)},
       "git status",
       "On branch main"},
      {{claudeUserLine("x", "/src/app/", ts) + "\n" +
        R"({"type":"user","isMeta":true,"message":"real ask here please"})"},
       "x",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    otherSession row;
    row.Provider = "claude";
    row.ID = "s" + std::to_string(n++);
    row.path = vxmtest::claudeTranscript(home(), "-a", row.ID, c.lines);
    row.Last = 1000 + n;
    titleSession(row);
    EXPECT_EQ(row.Title, c.title) << row.ID;
    EXPECT_EQ(row.Gist, c.gist) << row.ID;
    EXPECT_EQ(row.Account, "default");
    EXPECT_EQ(row.Started, 1767337200);
  }
  // Models: "<synthetic>" never shows; the last one seen wins.
  otherSession row{.ID = "m", .Provider = "claude", .Last = 5};
  row.path = vxmtest::claudeTranscript(
      home(), "-a", "m",
      {vxmtest::claudeReplyLine("a", "claude-one", ts), vxmtest::claudeReplyLine("b", "claude-two", ts),
       vxmtest::claudeReplyLine("c", "<synthetic>", ts)});
  titleSession(row);
  EXPECT_EQ(row.Model, "claude-two");
  EXPECT_EQ(row.Title, "Claude Code session");
}

TEST_F(AgentFiles, ClaudeActivity) {
  using vxmtest::claudeReplyLine;
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto at = [](int64_t t) { return base::rfc3339UTC(static_cast<std::time_t>(t)); };
  struct Case {
    std::string last;  // the final line
    int64_t fileAge;
    std::string activity;
    bool moved;  // Last became the reply's time
  } cases[] = {
      {claudeReplyLine("done", "m", at(now - 600)), 540, "working", true},
      {claudeReplyLine("done", "m", at(now - 700)), 660, "", true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"BashOutput","input":{}}]}})", 60,
       "waiting", false},
      {claudeReplyLine("done", "m", at(now + 600)), 30, "working", false},  // a clock that runs ahead
  };
  int n = 0;
  for (const auto& c : cases) {
    otherSession row{.ID = "a" + std::to_string(n++), .Provider = "claude"};
    row.path = vxmtest::claudeTranscript(home(), "-act", row.ID, {c.last});
    row.Last = now - c.fileAge;
    vxmtest::setMtime(row.path, row.Last);
    int64_t fileTime = row.Last;
    sessActivity(row);
    activityNow(row);
    EXPECT_EQ(row.Activity, c.activity) << row.ID;
    EXPECT_EQ(row.Active, fileTime) << row.ID;
    EXPECT_EQ(row.Last != fileTime, c.moved) << row.ID;
  }
}

TEST_F(AgentFiles, CodexTitlesIndexAndSubagents) {
  std::string h = home();
  std::string path = vxmtest::codexRollout(h, "0199-aaaa-bbbb-cccc-dddd", "/src/api", "look at it", 100);
  vxmtest::codexThreadName(h, "0199-aaaa-bbbb-cccc-dddd", "Old name");
  vxmtest::codexThreadName(h, "0199-aaaa-bbbb-cccc-dddd", "Named thread");
  auto rows = codexSessions(h);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "0199-aaaa-bbbb-cccc-dddd");
  codexTitle(rows[0]);
  EXPECT_EQ(rows[0].Title, "Named thread");
  EXPECT_EQ(rows[0].Cwd, "/src/api");

  writeFile(
      path,
      R"({"type":"session_meta","payload":{"id":"kid","source":{"subagent":{"thread_spawn":{"parent_thread_id":"p-1","agent_nickname":"Scout","agent_path":"agents/test_runner/"}}}}})"
      "\n"
      R"({"type":"turn_context","payload":{"model":"gpt-5","effort":"high"}})"
      "\n");
  otherSession kid{.ID = "kid", .Provider = "codex", .path = path};
  codexTitle(kid);
  EXPECT_EQ(kid.Title, "Scout: test runner");
  EXPECT_EQ(kid.Parent, "codex:p-1");
  EXPECT_EQ(kid.Model, "gpt-5");
  EXPECT_EQ(kid.Effort, "high");
  EXPECT_EQ(codexSubagent(R"({"subagent":{"thread_spawn":{"parent_thread_id":"a/b"}}})"),
            (std::pair<std::string, std::string>{}));

  plat::setEnv("CODEX_HOME", root + "/codexhome");
  EXPECT_TRUE(codexSessions(h).empty());
  plat::unsetEnv("CODEX_HOME");
}

TEST_F(AgentFiles, OtherReadersAndTheBound) {
  std::string h = home();
  writeFile(h + "/.grok/sessions/%2Fsrc%2Fweb/g1/summary.json", R"({"generated_title":"","session_summary":"Sum"})");
  writeFile(h + "/.grok/sessions/bad%zz/g2/summary.json", R"({"generated_title":"Gen"})");
  writeFile(
      h + "/.gemini/tmp/abc/chats/session-file-id.json",
      R"({"sessionId":"real-id","messages":[{"type":"user","content":""},{"type":"user","content":"second ask"}]})");
  auto grok = grokSessions(h);
  ASSERT_EQ(grok.size(), 2u);
  for (auto& r : grok) grokTitle(r);
  EXPECT_EQ(grok[0].Cwd, "/src/web");
  EXPECT_EQ(grok[0].Title, "Sum");
  EXPECT_EQ(grok[1].Cwd, "");
  EXPECT_EQ(grok[1].Title, "Gen");
  auto gem = geminiSessions(h);
  ASSERT_EQ(gem.size(), 1u);
  geminiTitle(gem[0]);
  EXPECT_EQ(gem[0].ID, "real-id");
  EXPECT_EQ(gem[0].Title, "second ask");
  // Operations find it by the file it was listed from, under either id.
  for (const char* id : {"real-id", "file-id"})
    EXPECT_EQ(sessionFileOf(h, "gemini", id), h + "/.gemini/tmp/abc/chats/session-file-id.json") << id;
  EXPECT_EQ(sessionFileOf(h, "gemini", "no-such-id"), "");

  std::vector<otherSession> rows;
  for (std::string id : {"L1", "C1", "L2", "C2", "L3", "C3"}) {
    otherSession r{.ID = id};
    if (id[0] == 'L') r.Series = "lane";
    rows.push_back(r);
  }
  std::vector<std::string> kept;
  for (const auto& r : otherWindow(rows, 2)) kept.push_back(r.ID);
  EXPECT_EQ(kept, (std::vector<std::string>{"L1", "C1", "L2", "C2"}));
}

TEST_F(AgentFiles, ProvidersSearchPathAndEnvironment) {
  plat::setEnv("NPM_CONFIG_PREFIX", root + "/npm");
  std::string path = builtPath();
  EXPECT_NE(path.find(":" + home() + "/.local/bin:" + home() + "/.grok/bin:" + home() + "/.bun/bin:" + home() +
                      "/.npm-global/bin:" + home() + "/.cargo/bin:" + root + "/npm/bin"),
            std::string::npos)
      << path;
  vxmtest::fakeProgram(home() + "/.cargo/bin", "codex", "exit 0");
  writeFile(home() + "/.local/bin/codex", "not executable");
  std::filesystem::create_directories(home() + "/.grok/bin/codex");
  EXPECT_EQ(findExe("codex"), home() + "/.cargo/bin/codex");
  auto env = procEnv({"PATH=/override", "EXTRA=1"});
  int paths = 0;
  for (const auto& e : env) paths += e.rfind("PATH=", 0) == 0;
  EXPECT_EQ(paths, 1);
  EXPECT_EQ(env.back(), "EXTRA=1");
  EXPECT_EQ(env[env.size() - 2], "PATH=/override");

  // Claude signed in by a recorded account, which no status command can undo.
  writeFile(home() + "/.claude.json", R"({"oauthAccount":{"emailAddress":"me@example.com"}})");
  EXPECT_EQ(providerLoginFound(*providerByID("claude")), (std::pair<bool, std::string>{true, "account file"}));
  EXPECT_EQ(providerByID("Claude"), nullptr);
}

TEST(AgentRun, ShortRunsAreBounded) {
  auto r = runShortWith("/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, std::chrono::seconds(5), {});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.output, "out\nerr\n");
  r = runShortWith("/nonexistent/prog", {}, std::chrono::seconds(5), {});
  EXPECT_EQ(r.code, 127);
  r = runShortWith("/bin/sh", {"-c", "head -c 3000000 /dev/zero"}, std::chrono::seconds(5), {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output.size(), 1048576u);
  auto t0 = std::chrono::steady_clock::now();
  r = runShortWith("/bin/sh", {"-c", "echo early; sleep 20 & sleep 20"}, std::chrono::milliseconds(300), {});
  EXPECT_EQ(r.code, 124);
  EXPECT_EQ(r.output, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A program that ends leaving a child that holds its output: its output counts, the child
  // goes, and the run does not wait for the limit.
  t0 = std::chrono::steady_clock::now();
  r = runShortWith("/bin/sh", {"-c", "echo status; sleep 120 & exit 0"}, std::chrono::seconds(60), {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "status\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(AgentWsl, DecodingNamesAndCommandLines) {
  std::string utf16 = "\xff\xfe";
  for (char ch : std::string("Ubuntu\r\nDebian\r\n")) {
    utf16 += ch;
    utf16 += '\0';
  }
  EXPECT_EQ(wslDistroNames(wslDecode(utf16)), (std::vector<std::string>{"Ubuntu", "Debian"}));
  EXPECT_EQ(wslDistroNames(wslDecode("Ubuntu\r\nDebian\r\n")), (std::vector<std::string>{"Ubuntu", "Debian"}));
  EXPECT_EQ(wslDistroNames("ok\nbad:name\n\n a/b \n"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(shQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shQuote(""), "''");
  EXPECT_EQ(shQuote("plain-word"), "plain-word");
  auto argv = wslArgv("Ubuntu", "claude", "C:\\work", {"--resume", "abc 1"});
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"-d", "Ubuntu", "--cd", "~", "--", "sh", "-lc", "exec claude --resume 'abc 1'"}));
  EXPECT_EQ(wslArgv("Ubuntu", "claude", "/home/me/app", {})[4], "/home/me/app");
}

}  // namespace
}  // namespace vxm
