// Peer calls: the events of the programs' streams, the arguments each program gets, and real
// runs of small fake programs that answer, fail, flood or never end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "agents/accounts.h"
#include "agents/peer.h"
#include "core/settings.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using nlohmann::json;

TEST(PeerEvent, EachKindOfEvent) {
  struct Case {
    const char* event;
    std::string step, reply, session, error;
    // Rows that leave these out expect no tokens and no cost, which also proves that the event did
    // not set them by accident.
    int64_t in = 0, out = 0;
    std::optional<double> cost;
  } cases[] = {
      {R"({"type":"system","session_id":"s1"})", "", "", "s1", ""},
      {R"({"type":"result","result":"done","session_id":"s2","total_cost_usd":0.25,"usage":{"input_tokens":3,"output_tokens":4}})",
       "", "done", "s2", "", 3, 4, 0.25},
      {R"({"result":"a","text":"b","response":"c"})", "", "c", "", ""},
      {R"({"result":"","text":7})", "", "", "", ""},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"look"},{"type":"tool_use","name":"Read"}]}})",
       "Read", "", "", ""},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"  look  here "}]}})", "  look  here ", "",
       "", ""},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})", "<nil>", "", "", ""},
      {R"({"type":"error"})", "", "", "", "error"},
      {R"({"type":"turn.failed","message":"quota"})", "", "", "", "quota"},
      {R"({"type":"x","is_error":true})", "", "", "", "the CLI reported an error"},
      {R"({"type":"x","is_error":true,"result":"bad auth"})", "", "bad auth", "", "bad auth"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})", "agent_message", "hi", "", ""},
      {R"({"type":"item.started","item":{"type":"command_execution","command":"ls -la"}})", "ls -la", "", "", ""},
      {R"({"type":"item.started","item":{"type":"reasoning"}})", "", "", "", ""},
      {R"({"type":"thread.started","thread_id":"t9"})", "", "", "t9", ""},
      {R"({"type":"turn.completed","usage":{"input_tokens":12,"output_tokens":30}})", "", "", "", "", 12, 30},
      {R"({"usage":{"input_tokens":"12"},"total_cost_usd":"1"})", "", "", "", ""},
      // Counts past any turn's, negative or fractional: the first two left out, not overflowed.
      {R"({"usage":{"input_tokens":111111111111111111111111111,"output_tokens":-5}})", "", "", "", "", 0, 0},
      {R"({"usage":{"input_tokens":18446744073709551615,"output_tokens":2.9}})", "", "", "", "", 0, 2},
  };
  for (const auto& c : cases) {
    // A fresh result for each row, so that nothing carries over from the event before.
    peerResult r;
    EXPECT_EQ(peerEvent(json::parse(c.event), r), c.step) << c.event;
    EXPECT_EQ(r.Reply, c.reply) << c.event;
    EXPECT_EQ(r.Session, c.session) << c.event;
    EXPECT_EQ(r.Error, c.error) << c.event;
    EXPECT_EQ(r.TokensIn, c.in) << c.event;
    EXPECT_EQ(r.TokensOut, c.out) << c.event;
    EXPECT_EQ(r.CostUSD, c.cost) << c.event;
  }
}

TEST(PeerEvent, TrimStep) {
  EXPECT_EQ(trimStep("  a\t\tb \n c "), "a b c");
  EXPECT_EQ(trimStep(std::string(100, 'x')), std::string(100, 'x'));
  // The two lengths on either side of the limit: 100 stays whole, while 101 is cut to 97 and gets
  // three dots.
  EXPECT_EQ(trimStep(std::string(101, 'x')), std::string(97, 'x') + "...");
}

// Whole argument lists are compared, so the order is checked too: the task is last for codex and
// second for the others, and --model follows the write options.
TEST(PeerArgv, EachProgram) {
  struct Case {
    const char* id;
    bool write;
    std::string model;
    std::vector<std::string> want;
  } cases[] = {
      {"claude", false, "", {"-p", "T", "--output-format", "stream-json", "--verbose"}},
      {"claude",
       true,
       "opus",
       {"-p", "T", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits", "--model",
        "opus"}},
      {"codex",
       false,
       "m1",
       {"exec", "--json", "--skip-git-repo-check", "--sandbox", "read-only", "--model", "m1", "T"}},
      {"codex", true, "", {"exec", "--json", "--skip-git-repo-check", "--sandbox", "workspace-write", "T"}},
      {"grok", true, "", {"-p", "T", "--output-format", "stream-json", "--permission-mode", "acceptEdits"}},
      {"agy", true, "", {"-p", "T", "--output-format", "stream-json", "--dangerously-skip-permissions"}},
      {"gemini",
       true,
       "g",
       {"-p", "T", "--output-format", "stream-json", "--approval-mode", "auto_edit", "--model", "g"}},
  };
  for (const auto& c : cases) {
    peerRequest req{.Provider = c.id, .Task = "T", .Model = c.model, .Write = c.write};
    EXPECT_EQ(peerArgv(*providerByID(c.id), req), c.want) << c.id;
  }
}

// Gives each test a home of its own, with a bin directory first on PATH where a shell script
// stands in for the codex program.
class PeerRun : public vxmtest::HomeWorld {
 protected:
  PeerRun() : HomeWorld("vxm-peer-", {"VEXMOOR_ZEZAZE_DIR", "NPM_CONFIG_PREFIX", "OPENAI_API_KEY"}) {}
  void SetUp() override {
    HomeWorld::SetUp();
    savedPath = plat::getEnv("PATH");
    // The system directories stay on PATH because the scripts use tools such as head, tr and
    // sleep.
    plat::setEnv("PATH", (root + "/bin:/usr/bin:/bin").c_str());
  }
  void TearDown() override {
    // PATH is put back before the base class takes its world down, the reverse of the order in
    // SetUp.
    plat::setEnv("PATH", savedPath.c_str());
    HomeWorld::TearDown();
  }
  // Writes the script anew for each call, then goes straight to peerRun, so neither the account
  // setting nor a sign-in plays a part. With secs left at 0 the default of 600 applies.
  peerResult run(const std::string& body, int64_t secs = 0, std::vector<std::string>* steps = nullptr) {
    vxmtest::fakeProgram(root + "/bin", "codex", body);
    peerRequest req{.Provider = "codex", .Task = "say hi", .Dir = root, .Secs = secs};
    if (steps) req.Step = [steps](const std::string& s) { steps->push_back(s); };
    return peerRun(base::Context::background(), *providerByID("codex"), req);
  }
  std::string savedPath;
};

TEST_F(PeerRun, AnswersFailuresAndLimits) {
  std::vector<std::string> steps;
  // Three events, each giving one part of the result: the session, the reply and the tokens. Only
  // the middle one returns a step, so two steps are expected together with the start notice.
  auto r = run(R"(echo '{"type":"thread.started","thread_id":"th-1"}'
echo '{"type":"item.completed","item":{"type":"agent_message","text":"hello"}}'
echo '{"type":"turn.completed","usage":{"input_tokens":12,"output_tokens":30}}')",
               0, &steps);
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Reply, "hello");
  EXPECT_EQ(r.Session, "th-1");
  EXPECT_EQ(r.CostNote, "unknown in money: Codex reports 12 tokens in, 30 out");
  EXPECT_EQ(steps, (std::vector<std::string>{"Codex started", "agent_message"}));

  // The broken JSON is kept as plain text, the blank line is dropped, and the inner spaces of the
  // last line survive in the reply.
  r = run("echo plain one; echo '{not json'; echo; echo 'plain   two'");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Reply, "plain one\n{not json\nplain   two");
  EXPECT_EQ(r.CostNote, "unknown: Codex did not report a cost");

  // One plain line of 20000 bytes passes the line limit but not the reply limit, so 16000 bytes
  // and the mark remain.
  r = run("head -c 20000 /dev/zero | tr '\\0' y; echo");
  EXPECT_EQ(r.Reply, std::string(16000, 'y') + "\n[cut]");

  // Error output is preferred as the reason, without its final newline; the next run prints none,
  // so its exit status is named instead.
  r = run("echo oops >&2; exit 3");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "oops");
  r = run("exit 4");
  EXPECT_EQ(r.Error, "exit status 4");
  // A program that says nothing and exits with 0 has succeeded, with an empty reply.
  r = run("true");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Reply, "");

  // A line of 20 MiB ends the reading; the output is drained, so the call ends with the program.
  auto t0 = std::chrono::steady_clock::now();
  // 20971520 bytes exceed the 16777216 allowed for a line. "after" comes on a line of its own but
  // is dropped as well, hence the empty reply. The limit of 120 s lies above the 60 s checked, so
  // a stalled read would show.
  r = run("head -c 20971520 /dev/zero | tr '\\0' z; echo; echo after", 120);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Reply, "");

  // Past the limit the program and what it started are killed.
  t0 = std::chrono::steady_clock::now();
  // The background sleep inherits the pipes and would hold them open for a minute. Returning
  // within 20 s shows that the call did not wait for it.
  r = run("sleep 60 & sleep 60", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(r.Error, "stopped after 1 s");
  EXPECT_FALSE(r.OK);
}

TEST_F(PeerRun, ManyEventsAreSummed) {
  // Each line has 47 bytes with its newline, about 4.7 MB in all, while one read takes at most
  // 65536 bytes. Events are thus split between reads, and the exact sums show that none is lost or
  // counted twice.
  auto r =
      run(R"(i=0; while [ $i -lt 100000 ]; do echo '{"usage":{"input_tokens":1,"output_tokens":2}}'; i=$((i+1)); done)",
          120);
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.TokensIn, 100000);
  EXPECT_EQ(r.TokensOut, 200000);
}

TEST_F(PeerRun, EnvironmentKeepsBaseAndOwnNamesOnly) {
  plat::setEnv("OPENAI_API_KEY", "mine");
  plat::setEnv("VEXMOOR_SECRET_THING", "x");
  plat::setEnv("ANTHROPIC_API_KEY", "other");
  auto env = peerEnv(*providerByID("codex"));
  // The list in env is already built, so the variables can be removed before the checks.
  plat::unsetEnv("VEXMOOR_SECRET_THING");
  plat::unsetEnv("ANTHROPIC_API_KEY");
  bool path = false, own = false;
  for (const auto& e : env) {
    EXPECT_EQ(e.rfind("VEXMOOR_", 0), std::string::npos) << e;
    EXPECT_EQ(e.rfind("ANTHROPIC_", 0), std::string::npos) << e;
    path = path || e.rfind("PATH=", 0) == 0;
    // The whole entry is compared, so the value must come through unchanged along with the name.
    own = own || e == "OPENAI_API_KEY=mine";
  }
  EXPECT_TRUE(path);
  EXPECT_TRUE(own);
}

}  // namespace
}  // namespace vxm

namespace vxm {
namespace {

// The box model's "peer" tool: refused without the person's setting, asked about each call,
// and its limit checked after the card.
TEST_F(PeerRun, TheHostToolAsksEachCallAndChecksItsLimit) {
  vxmtest::fakeProgram(root + "/bin", "codex",
                       R"(echo '{"type":"item.completed","item":{"type":"agent_message","text":"done"}}')");
  // If this program were started, its output would be "never"; the write call below has to be
  // refused before that.
  vxmtest::fakeProgram(root + "/bin", "agy", "echo never");
  // With the program and this file in place, the first call is refused for the setting alone.
  vxmtest::writeFile(root + "/home/.codex/auth.json", "{}");
  auto made = newHostTools(root, settingsFromEnv());
  ASSERT_TRUE(made) << made.error().text();
  hostTools& t = **made;
  std::vector<std::string> cards;
  std::string answer = "deny";
  // Records each card and reads `answer` by reference, so the test can change the person's reply
  // between calls.
  t.approve = [&](const std::string& prompt, bool) {
    cards.push_back(prompt);
    return answer;
  };
  auto run = [&](const json& args) { return peerToolRun(t, base::Context::background(), args); };

  auto r = run({{"provider", "codex"}, {"task", "say hi"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "calls to Codex are off: turn them on in Settings > Accounts");
  EXPECT_EQ(r["note_machine"],
            "No project content went to codex. Do the work another way, or tell the user what the setting is.");
  // The refusal came before the question, so no card was shown.
  EXPECT_TRUE(cards.empty());
  // The setting is still off here, yet the missing task is reported, because that check comes
  // first.
  EXPECT_EQ(run({{"provider", "codex"}})["error"], "task required");

  // An error value that tests false means success, so ASSERT_FALSE confirms that the setting was
  // stored.
  ASSERT_FALSE(accountUpdate("codex", [](accountEntry& e) { e.Enabled = true; }));
  r = run({{"provider", "codex"}, {"task", "say   hi"}});
  EXPECT_EQ(r["error"], "user denied the call");
  ASSERT_EQ(cards.size(), 1u);
  // The card shows the task with its three spaces folded into one by trimStep.
  EXPECT_EQ(cards[0], "Send to OpenAI: Call Codex on this folder, read-only:\n" + t.root + "\n\nsay hi");

  // A yes for the session does not cover the next call: each one is asked about.
  answer = "session";
  // The seconds are given as text on purpose; "30" has to be accepted like the number.
  r = run({{"provider", "codex"}, {"task", "say hi"}, {"secs", "30"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["output"], "done");
  EXPECT_EQ(r["cost"], "unknown: Codex did not report a cost");
  r = run({{"provider", "codex"}, {"task", "again"}, {"secs", 0}});
  EXPECT_EQ(r["error"], "secs: 1..1800");
  EXPECT_EQ(run({{"provider", "codex"}, {"task", "x"}, {"secs", 1801}})["error"], "secs: 1..1800");
  // One denied call, one completed and two with seconds out of range: each of the four showed its
  // card, since the range is checked after the answer.
  EXPECT_EQ(cards.size(), 4u);
  // A leading "-" is refused before the card, so the count is still four at the end.
  EXPECT_EQ(run({{"provider", "codex"}, {"task", "-x"}})["error"], "a task may not begin with \"-\"");

  // agy's write mode would switch off all its checks: never from the box.
  ASSERT_FALSE(accountUpdate("agy", [](accountEntry& e) { e.Enabled = true; }));
  // The key and the settings file let agy pass peerCheck, so that the refusal tested is the one
  // for write mode.
  ASSERT_FALSE(accountSetKey("agy", "AIza-0123456789"));
  vxmtest::writeFile(root + "/home/.gemini/antigravity-cli/settings.json", R"({"modelProvider":"gemini"})");
  EXPECT_EQ(run({{"provider", "agy"}, {"task", "x"}, {"write", true}})["error"],
            "write calls to Antigravity are not allowed from Vxm OS");
  EXPECT_EQ(cards.size(), 4u);
}

}  // namespace
}  // namespace vxm
