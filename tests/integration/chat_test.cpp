// The chat as a person and a script use it, against the devservice and its scripted box:
// headless `vxm -p` with its output forms, limits and signals, the line UI in a real pseudo
// terminal, and `vxm narration`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "plat/signals.h"
#include "harness/harness.h"

namespace {

using vxmtest::TestEnv;

// Members are destroyed in reverse order, so the service goes away before the environment it was
// started with. Keep svc declared after env.
struct World {
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;
};

World startWorld() {
  World w;
  auto dw = vxmtest::startDevWorld("vxa_test_token");
  w.env = std::move(dw.env);
  w.svc = std::move(dw.svc);
  return w;
}

// Counts requests to the settings path whatever their method, so a read and a write weigh the
// same. Comparing the count before and after a command shows whether it contacted the service at
// all.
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

  // An upper-case abbreviation is accepted: MIN selects minimal, and the reply prints the full
  // name.
  r = w.env->vxm({"narration", "MIN"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Narration: Minimal (live lines only from what it actually runs: the file it is writing, a result, a "
            "retry)\nEvery chat on every device follows it from the next message.\n");

  // A separate vxm process reads the value back, so the earlier change must have outlived the
  // process that made it.
  r = w.env->vxm({"narration", "status", "--json"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"narration\":\"minimal\"}\n");

  auto log = w.svc->log();
  ASSERT_TRUE(log);
  bool sawPut = false;
  for (auto& q : *log)
    if (q["method"] == "PUT" && q["path"] == "/api/settings") {
      sawPut = true;
      // The body is compared as parsed JSON: spacing does not matter, but an additional key would
      // fail the test.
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
  // An unknown word must be refused locally. Had the command asked the service first, the count
  // would have grown.
  EXPECT_EQ(settingsCalls(*w.svc), before);

  auto set = w.svc->post("/_dev/chat-settings", R"({"settings_route":false})");
  ASSERT_TRUE(set);
  r = w.env->vxm({"narration", "full"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: vexmoor.com has no narration setting yet (the site is older than this vxm)\n");
}

// Only text ended by a newline counts as a line, so an unterminated tail is left out: "{}\n{"
// gives one element. Parsing does not throw; a bad or empty line fails the expectation and is
// still pushed, which keeps the element count equal to the line count.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> v;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto j = nlohmann::json::parse(out.substr(at, nl - at), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out.substr(at, nl - at);
    v.push_back(j);
  }
  return v;
}

// The verbs the box was sent, in order.
std::vector<std::string> boxVerbs(const vxmtest::DevService& svc) {
  // The list covers everything since the service started, not just the latest run. A test that
  // runs vxm several times in one world must therefore compare counts before and after.
  auto r = svc.get("/_dev/box");
  EXPECT_TRUE(r);
  std::vector<std::string> out;
  EXPECT_EQ(r->status, 200) << r->body;
  auto box = nlohmann::json::parse(r->body);
  for (auto& f : box["received"]) out.push_back(f["verb"]);
  return out;
}

::testing::AssertionResult saw(const std::vector<std::string>& verbs, const std::string& v) {
  // Passes when the verb occurs anywhere in the list, however often. Tests that depend on the
  // number use std::count or their own loop instead.
  if (std::find(verbs.begin(), verbs.end(), v) != verbs.end()) return ::testing::AssertionSuccess();
  std::string all;
  for (auto& x : verbs) all += x + " ";
  return ::testing::AssertionFailure() << v << " not among: " << all;
}

// Queues a scripted turn for the box, so it has to be called before the message that should
// receive it. The ASSERT macros need a function returning void, and a failure here ends this
// helper, not the calling test.
void script(const vxmtest::DevService& svc, const nlohmann::json& steps) {
  auto r = svc.post("/_dev/box/turns", nlohmann::json{{"steps", steps}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
}

// The payload is JSON inside a JSON string, hence the inner dump(). For "ls" it is the text
// {"input":"ls","name":"sh","type":"tool_use"}, not a nested object.
nlohmann::json toolUse(const char* cmd) {
  return {{"kind", "step"}, {"payload", nlohmann::json{{"type", "tool_use"}, {"name", "sh"}, {"input", cmd}}.dump()}};
}
nlohmann::json text(const char* t) { return {{"kind", "text"}, {"payload", t}}; }
nlohmann::json pause(int ms) { return {{"sleep_ms", ms}}; }

TEST(Headless, StreamJsonAndJsonForms) {
  auto w = startWorld();
  auto r = w.env->vxm({"-p", "--output-format", "stream-json", "hello"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto ev = jsonLines(r.out);
  ASSERT_GE(ev.size(), 3u) << r.out;
  EXPECT_EQ(ev.front()["type"], "system");
  EXPECT_EQ(ev.front()["subtype"], "init");
  EXPECT_EQ(ev.front()["schema"], "vxm-headless/1");
  EXPECT_EQ(ev.back()["type"], "result");
  EXPECT_EQ(ev.back()["exit_code"], 0);
  EXPECT_EQ(ev.back()["text"], "Hello from your dev box. You said: hello\n");
  // Sequence numbers start at 1 and have no gaps: the init event is 1, and the final result
  // carries the number of lines printed.
  for (size_t i = 0; i < ev.size(); i++) EXPECT_EQ(ev[i]["seq"], i + 1);

  r = w.env->vxm({"-p", "--json", "hello"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  // Unlike stream-json, this form reduces the whole run to a single line.
  EXPECT_EQ(jsonLines(r.out).size(), 1u) << r.out;

  // Text form: the reply on stdout, the chat named on stderr; the chat is detached, not ended.
  r = w.env->vxm({"-p", "hello"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello from your dev box. You said: hello\n");
  EXPECT_NE(r.err.find("vxm: session s"), std::string::npos) << r.err;
  EXPECT_TRUE(saw(boxVerbs(*w.svc), "DETACH"));
}

TEST(Headless, AClosedStdoutDoesNotStopTheRun) {
  auto w = startWorld();
  // stdout closed outright, and a reader that is gone before the reply comes.
  for (const char* shell :
       {"\"$0\" -p hello >&-; echo rc=$?", "\"$0\" -p hello | exec 0<&-; echo rc=${PIPESTATUS[0]}"}) {
    // With bash -c, the argument after the script becomes $0, so the binary's path needs no
    // quoting inside the script. PIPESTATUS is a bash feature, which rules out plain sh; its
    // element 0 is vxm's own status, where $? would give that of the last command in the pipe.
    auto r = w.env->run("bash", {"-c", shell, vxmtest::binPath("vxm")});
    EXPECT_EQ(r.out, "rc=0\n") << shell << ": " << r.err;
  }
  auto verbs = boxVerbs(*w.svc);
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "DETACH"), 2);
}

TEST(Headless, UsageErrorsComeBeforeAnythingIsSent) {
  auto w = startWorld();
  struct tc {
    std::vector<std::string> args;
    std::string err;
  };
  const tc cases[] = {
      {{"-p", "hello", "world"},
       "vxm: vxm -p takes one prompt, got 2 words (\"world\" ...): put it in quotes, or pipe it on stdin\n"},
      {{"-p"}, "vxm: vxm -p: no prompt (give TEXT, or pipe it on stdin; vxm -p --help)\n"},
      {{"-p", "--allow", "exec:ls", "hi"},
       "vxm: --allow: a rule is KIND:GLOB with KIND read, write, command, publish, devices or peer, not \"exec:ls\"\n"},
  };
  for (const auto& c : cases) {
    // Stdin holds only blank lines. For the bare -p case this must count as no prompt, not as an
    // empty message to send.
    auto r = w.env->vxm(c.args, "\n\n");
    EXPECT_EQ(r.exit.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(boxVerbs(*w.svc).empty());
}

TEST(Headless, LimitsAndSignals) {
  auto w = startWorld();
  // The third tool call is over --max-turns 2: the turn is cancelled, exit 4.
  script(*w.svc, {toolUse("ls"),
                  pause(50),
                  toolUse("pwd"),
                  pause(50),
                  toolUse("make"),
                  pause(3000),
                  text("late"),
                  {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}});
  auto r = w.env->vxm({"-p", "--max-turns", "2", "--output-format", "stream-json", "go"});
  EXPECT_EQ(r.exit.code, 4) << r.err;
  auto ev = jsonLines(r.out);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["subtype"], "error_max_turns");
  // The call that broke the limit is counted too: ls, pwd and make give 3 against a limit of 2.
  // The three-second pause after make leaves time for the cancel to arrive before the scripted
  // turn would end by itself.
  EXPECT_EQ(ev.back()["tool_calls"], 3);
  EXPECT_TRUE(saw(boxVerbs(*w.svc), "CANCEL"));

  // A turn that ends at the cap: exit 5.
  script(*w.svc, {text("partial"), {{"kind", "turn-end"}, {"keys", {{"status", "ok"}, {"cap_end", "1"}}}}});
  // The 30 seconds never pass. The scripted turn ends at once with status ok, and its cap_end key
  // alone must lead to exit 5.
  r = w.env->vxm({"-p", "--timeout", "30", "go"});
  EXPECT_EQ(r.exit.code, 5) << r.err;
  EXPECT_NE(r.err.find("--timeout reached; the box ended the turn at its cap"), std::string::npos) << r.err;

  // SIGINT during a turn: CANCEL reaches the box, exit 130.
  script(*w.svc, {text("working"), pause(8000), {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}});
  auto turns = [&] {
    size_t n = 0;
    for (auto& v : boxVerbs(*w.svc)) n += v == "TURN";
    return n;
  };
  // Earlier runs in this world already left TURN entries. The count is taken before vxm starts,
  // since afterwards it might already include the new turn and the wait below would never succeed.
  const size_t turnsBefore = turns();
  auto ch = w.env->start(vxmtest::binPath("vxm"), {"-p", "go"});
  ASSERT_TRUE(ch);
  (*ch)->closeStdin();
  ASSERT_TRUE((*ch)->waitErr("vxm: session", std::chrono::seconds(60))) << (*ch)->err();
  // The turn runs once the box has it.
  ASSERT_TRUE(vxmtest::waitCondition([&] { return turns() > turnsBefore; })) << (*ch)->err();
  // The --max-turns run has already put a CANCEL in the list, so merely finding one would prove
  // nothing. The signal must add exactly one to this number.
  size_t cancels = 0;
  for (auto& v : boxVerbs(*w.svc)) cancels += v == "CANCEL";
  (*ch)->signal(plat::sigInt);
  auto ex = (*ch)->wait(std::chrono::seconds(10));
  EXPECT_EQ(ex.code, 130) << (*ch)->err();
  size_t after = 0;
  for (auto& v : boxVerbs(*w.svc)) after += v == "CANCEL";
  EXPECT_EQ(after, cancels + 1);
}

TEST(Headless, BrokenLinksWriteNoByteTwice) {
  for (const char* ext : {"attach-replay0,steps", "steps"}) {
    auto w = startWorld();
    auto set = w.svc->post("/_dev/box", nlohmann::json{{"ext", ext}}.dump());
    // The same script is played with and without attach-replay0, and the output must be identical.
    // A new world for each round keeps the TURN count below starting from zero.
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    script(*w.svc, {text("one "),
                    text("two "),
                    {{"drop", true}},
                    pause(100),
                    text("three\n"),
                    {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}});
    auto r = w.env->vxm({"-p", "go"});
    EXPECT_EQ(r.exit.code, 0) << ext << ": " << r.err;
    // The link drops after "one two ". Printing replayed text again would give "one two one two
    // three", and losing the position would leave a gap.
    EXPECT_EQ(r.out, "one two three\n") << ext;
    auto verbs = boxVerbs(*w.svc);
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "TURN"), 1) << ext;  // the begun turn is not sent again
  }

  // A deploy pause that goes on in place, a drop while parked, then the resumed turn: the text
  // before the pause is kept and shown once.
  for (const char* cont : {"1", "0"}) {
    // The value of cont goes into both the paused turn-end and the resumed turn-begin. With "1"
    // the reply carries on from "before "; with "0" it starts over and only "after" remains.
    auto w = startWorld();
    script(*w.svc, {{{"kind", "turn-begin"}, {"keys", {{"turn", "1"}}}},
                    text("before "),
                    {{"kind", "turn-end"},
                     {"keys", {{"status", "paused"}, {"reason", "deploy"}, {"resume", "1"}, {"continue", cont}}}},
                    {{"drop", true}},
                    pause(100),
                    {{"kind", "turn-begin"}, {"keys", {{"turn", "1"}, {"resumed", "deploy"}, {"continued", cont}}}},
                    text("after\n"),
                    {{"kind", "turn-end"}, {"keys", {{"status", "ok"}, {"turn", "1"}}}}});
    auto r = w.env->vxm({"-p", "go"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    // Text to a pipe is held to the turn's end, so a restarted reply drops what came before.
    EXPECT_EQ(r.out, std::string(cont) == "1" ? "before after\n" : "after\n") << cont;
    EXPECT_NE(r.err.find(std::string(cont) == "1" ? "your turn continues where it left off" : "your turn starts again"),
              std::string::npos)
        << r.err;
  }

  // Three drops before the box began the turn: the message went out three times, then exit 1.
  auto w = startWorld();
  // Posted directly because script() has no way to pass "times". The drop comes ahead of
  // turn-begin, so vxm never learns that the turn started and may send the message again, unlike
  // the begun turn above, which goes out once.
  auto r0 = w.svc->post("/_dev/box/turns",
                        nlohmann::json{{"steps", {{{"drop", true}}, {{"kind", "turn-begin"}}}}, {"times", 3}}.dump());
  ASSERT_TRUE(r0);
  auto r = w.env->vxm({"-p", "go"});
  EXPECT_EQ(r.exit.code, 1);
  // The leading newline in the searched text requires the message to start a line of its own. The
  // reason after the colon is left unchecked, and the closing hint is matched separately.
  EXPECT_NE(r.err.find("\nvxm: the connection to your box dropped and could not be restored: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" (run vxm again to resume)\n"), std::string::npos) << r.err;
  auto verbs = boxVerbs(*w.svc);
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "TURN"), 3);
}

TEST(LineUI, ChatInAPseudoTerminal) {
  auto w = startWorld();
  auto ch = w.env->startPty(vxmtest::binPath("vxm"), {"chat", "--new"}, 100, 30);
  ASSERT_TRUE(ch) << ch.error().text();
  auto& p = **ch;
  ASSERT_TRUE(p.waitOut("new session s", std::chrono::seconds(5))) << p.out();
  ASSERT_TRUE(p.waitOut("\n> ", std::chrono::seconds(5))) << p.out();
  // write() yields something that is true on failure, hence ASSERT_FALSE. The Enter key sends \r
  // in a terminal, not \n.
  ASSERT_FALSE(p.write("hi\r"));
  ASSERT_TRUE(p.waitOut("You said: hi", std::chrono::seconds(5))) << p.out();
  // waitOut can match output that an earlier wait has already seen, as this one repeats the words
  // of the one before. A bare prompt would match the first prompt again, so the wait ties it to
  // the reply preceding it.
  ASSERT_TRUE(p.waitOut("You said: hi\r\n\r\n> ", std::chrono::seconds(5))) << p.out();

  // Ctrl-C during a turn cancels it on the box and the chat goes on.
  script(*w.svc, {text("working"), pause(8000), {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}});
  ASSERT_FALSE(p.write("long one\r"));
  // Ctrl-C must not be sent before the turn is visibly running, because at an idle prompt the same
  // key leaves the chat.
  ASSERT_TRUE(p.waitOut("working", std::chrono::seconds(5))) << p.out();
  p.write("\x03");
  ASSERT_TRUE(p.waitOut("vxm: interrupting the turn (ctrl-c again leaves)", std::chrono::seconds(5))) << p.out();
  // The prompt has to return within 5 seconds while the script would hold the turn for 8, so it
  // comes back because of the cancel and not because the turn ran out.
  ASSERT_TRUE(p.waitOut("(ctrl-c again leaves)\r\n\r\n> ", std::chrono::seconds(5))) << p.out();
  EXPECT_EQ(p.out().find("vxm: turn"), std::string::npos) << p.out();
  EXPECT_TRUE(saw(boxVerbs(*w.svc), "CANCEL"));
  ASSERT_FALSE(p.write("again\r"));
  ASSERT_TRUE(p.waitOut("You said: again\r\n\r\n> ", std::chrono::seconds(5))) << p.out();

  // No turn is running now, so a single Ctrl-C leaves. The exit code is 0, where an interrupted
  // headless run gives 130, and the session is detached.
  p.write("\x03");
  auto ex = p.wait(std::chrono::seconds(5));
  EXPECT_EQ(ex.code, 0) << p.out();
  EXPECT_TRUE(saw(boxVerbs(*w.svc), "DETACH"));
}

// The GitHub sign-in's slash command is answered here and never reaches the box as a message;
// the command's own help words do not apply in the chat.
TEST(LineUI, TheGitHubLineIsAnsweredHere) {
  auto w = startWorld();
  auto ch = w.env->startPty(vxmtest::binPath("vxm"), {"chat", "--new"}, 100, 30);
  ASSERT_TRUE(ch) << ch.error().text();
  auto& p = **ch;
  ASSERT_TRUE(p.waitOut("\n> ", std::chrono::seconds(5))) << p.out();
  // The run of spaces is deliberate: the words of the command may be separated by more than one.
  ASSERT_FALSE(p.write("/github    status\r"));
  ASSERT_TRUE(p.waitOut("GitHub: not signed in\r\n  /github login     sign in\r\n", std::chrono::seconds(20)))
      << p.out();
  ASSERT_FALSE(p.write("/github help\r"));
  ASSERT_TRUE(p.waitOut("vxm: github: status, login, logout or switch, not \"help\"", std::chrono::seconds(20)))
      << p.out();
  // An ordinary message closes the sequence. Once its reply is shown, the one TURN counted below
  // must be this message, so neither /github line was sent as a turn.
  ASSERT_FALSE(p.write("ping\r"));
  ASSERT_TRUE(p.waitOut("You said: ping\r\n\r\n> ", std::chrono::seconds(5))) << p.out();
  auto verbs = boxVerbs(*w.svc);
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "TURN"), 1) << p.out();
  // The scripted box echoes what it is told, so a slash command that got through would show up
  // here as "You said: /github".
  EXPECT_EQ(p.out().find("You said: /github"), std::string::npos) << p.out();
  p.write("\x03");
  EXPECT_EQ(p.wait(std::chrono::seconds(5)).code, 0) << p.out();
}

}  // namespace
