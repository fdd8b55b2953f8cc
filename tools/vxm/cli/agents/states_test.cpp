// Hook events into agent states, on a fake clock: every rule is a row of input and the state,
// ask and notices it must give.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "base/json.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

// Far from the zero time, which the record reads as "has not happened".
const xdTime T0 = xdTime(std::chrono::seconds(1'800'000'000));

// Bad JSON fails the test and shows the text, then an empty object lets the remaining checks run.
nlohmann::json ev(const std::string& text) {
  auto j = base::jsonParse(text);
  EXPECT_TRUE(j) << text;
  return j.value_or(nlohmann::json::object());
}

struct watched {
  std::shared_ptr<xdAgent> r;
  std::vector<std::string> notes;  // kind ":" text
};

// A Claude record whose notices are collected in order.
std::unique_ptr<watched> fresh() {
  // The record's callback keeps a pointer to notes, so the struct lives on the heap: handing over
  // the unique_ptr leaves that address unchanged.
  auto w = std::make_unique<watched>();
  w->r = newXDAgent("claude", "", "/src", "", T0);
  auto* notes = &w->notes;
  w->r->onNotify = [notes](const std::string& k, const std::string& t) { notes->push_back(k + ":" + t); };
  return w;
}

// "-" means no ask. An ask without a tool shows as two bars in a row, as in "1||needs permission".
std::string askText(const std::optional<xdAsk>& a) {
  if (!a) return "-";
  return std::to_string(a->ID) + "|" + a->Tool + "|" + a->Text;
}

TEST(AgentStates, HookEventSequences) {
  // Each row starts from a new record, so ask numbers begin at 1. The notes must match in full and
  // in order, which also proves that no extra notice was sent.
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string state, ask;
    std::vector<std::string> notes;
  } cases[] = {
      {"session start", {R"({"hook_event_name":"SessionStart"})"}, "idle", "-", {}},
      {"a person's turn",
       {R"({"hook_event_name":"UserPromptSubmit","prompt_auto":false})",
        R"({"hook_event_name":"Stop","last":"done it"})"},
       "idle",
       "-",
       {"turn:done it"}},
      {"an automatic turn gives no notice",
       {R"({"hook_event_name":"UserPromptSubmit","prompt_auto":true})", R"({"hook_event_name":"Stop","last":"x"})"},
       "idle",
       "-",
       {}},
      {"prompt_auto of the wrong type counts as a person",
       {R"({"hook_event_name":"UserPromptSubmit","prompt_auto":"yes"})", R"({"hook_event_name":"Stop"})"},
       "idle",
       "-",
       {"turn:"}},
      {"plan to approve",
       {R"({"hook_event_name":"UserPromptSubmit"})", R"({"hook_event_name":"PreToolUse","tool_name":"ExitPlanMode"})",
        R"({"hook_event_name":"Notification","message":"Claude needs your permission to use ExitPlanMode"})"},
       "ask",
       "1|ExitPlanMode|a plan for you to approve",
       {"ask:1\tExitPlanMode\ta plan for you to approve"}},
      {"Bash permission gives the command",
       {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -l"}})",
        R"({"hook_event_name":"Notification","message":"Claude needs your permission to use Bash","notification_type":"permission_prompt"})"},
       "ask",
       "1|Bash|ls -l",
       {"ask:1\tBash\tls -l"}},
      {"permission without a pending call",
       {R"({"hook_event_name":"Notification","message":"needs permission"})"},
       "ask",
       "1||needs permission",
       {"ask:1\t\tneeds permission"}},
      {"a stop clears the pending call",
       {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})",
        R"({"hook_event_name":"Stop"})", R"({"hook_event_name":"Notification","message":"permission please"})"},
       "ask",
       "1||permission please",
       {"ask:1\t\tpermission please"}},
      {"needs your input, twice",
       {R"({"hook_event_name":"Notification","message":"Claude NEEDS YOUR INPUT"})",
        R"({"hook_event_name":"Notification","message":"needs your input again"})"},
       "ask",
       "1|question|Claude NEEDS YOUR INPUT",
       {"ask:1\tquestion\tClaude NEEDS YOUR INPUT"}},
      {"idle prompt answers even with nothing open",
       {R"({"hook_event_name":"Notification","message":"waiting","notification_type":"idle_prompt"})"},
       "idle",
       "-",
       {"answer:waiting"}},
      {"a stop closes a question without an answer notice",
       {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"  Which? "}]}})",
        R"({"hook_event_name":"Stop"})"},
       "idle",
       "-",
       {"ask:1\tAskUserQuestion\tWhich?"}},
      {"post tool use answers",
       {R"({"hook_event_name":"PreToolUse","tool_name":"ExitPlanMode"})", R"({"hook_event_name":"PostToolUse"})"},
       "working",
       "-",
       {"ask:1\tExitPlanMode\ta plan for you to approve", "answer:"}},
      {"asks count up",
       {R"({"hook_event_name":"PreToolUse","tool_name":"ExitPlanMode"})", R"({"hook_event_name":"UserPromptSubmit"})",
        R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion"})"},
       "ask",
       "2|AskUserQuestion|a question for you",
       {"ask:1\tExitPlanMode\ta plan for you to approve", "answer:", "ask:2\tAskUserQuestion\ta question for you"}},
      {"an unknown event is only a sign of life",
       {R"({"hook_event_name":"Whatever"})", R"({"hook_event_name":7})"},
       "starting",
       "-",
       {}},
      {"a later session start leaves the state",
       {R"({"hook_event_name":"UserPromptSubmit"})", R"({"hook_event_name":"SessionStart"})"},
       "working",
       "-",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = fresh();
    xdTime t = T0;
    // The clock moves on before each event, so the first comes at T0 + 1 s. State is read at the
    // time of the last event, which keeps the 20 s rule out of these rows.
    for (const auto& e : c.events) w->r->hook(ev(e), t += 1s);
    auto [state, ask] = w->r->State(t);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(askText(ask), c.ask);
    EXPECT_EQ(w->notes, c.notes);
  }
}

TEST(AgentStates, SessionIdWakeAndTurnFacts) {
  auto w = fresh();
  // Taken before the event: hook() closes this signal and puts a new one in its place, which the
  // second check finds open.
  xdWait sig = w->r->wait();
  w->r->hook(ev(R"({"hook_event_name":"Whatever","session_id":"s1"})"), T0);
  EXPECT_TRUE(sig->closed()) << "every event wakes waiters";
  EXPECT_FALSE(w->r->wait()->closed());
  // The second id must be ignored, and the prompt's time, T0 + 1 s, starts the turn that the Stop
  // below measures.
  w->r->hook(ev(R"({"hook_event_name":"UserPromptSubmit","session_id":"s2"})"), T0 + 1s);
  EXPECT_EQ(w->r->Sid, "s1");
  // 4.5 s less the 1 s of the prompt gives the "ms":3500 expected below.
  w->r->hook(ev(R"({"hook_event_name":"Stop"})"), T0 + 4500ms);
  w->r->status("Opus", "\x1b[1mctx\x1b[0m 40%", 1.25);
  auto info = xdAgentInfoJSON(w->r->Info(T0 + 5s));
  // Comparing the whole text also fixes the key order and shows that "ask", "to" and "tokens" are
  // absent when unset.
  EXPECT_EQ(
      base::jsonEncode(info),
      R"({"state":"idle","seq":0,"events":true,"move":true,"status_line":"ctx 40%","cost_usd":1.25,"model":"Opus","ms":3500})");
  EXPECT_EQ(w->r->submits(), 1);

  // An equal state wakes nobody; "ask" keeps the open ask; any other state drops it.
  sig = w->r->wait();
  // The Stop already stored "idle", so this is the equal-state case.
  w->r->setState("idle");
  EXPECT_FALSE(sig->closed());
  w->r->hook(ev(R"({"hook_event_name":"PreToolUse","tool_name":"ExitPlanMode"})"), T0 + 6s);
  w->r->setState("ask");
  // hookState is read directly, so neither the screen nor the setup check can change the answer.
  EXPECT_EQ(askText(w->r->hookState(T0 + 6s).second), "1|ExitPlanMode|a plan for you to approve");
  // The plan is still open here, so this also shows that moving drops the ask.
  w->r->setMoved("laptop");
  auto moved = xdAgentInfoJSON(w->r->Info(T0 + 7s));
  EXPECT_EQ(moved["state"], "moved");
  EXPECT_EQ(moved["to"], "laptop");
  EXPECT_FALSE(moved.contains("ask"));

  // A provider with no hooks and no output yet shows the stored "starting", and each zero or empty
  // field is left out.
  auto gem = xdAgentInfoJSON(newXDAgent("gemini", "", "", "", T0)->Info(T0));
  EXPECT_EQ(base::jsonEncode(gem), R"({"state":"starting","seq":0,"events":false,"move":false})");
}

TEST(AgentStates, TimesWithoutHooks) {
  // Claude with hooks: "working" reads "idle" once hooks and output are both 21 s old.
  auto w = fresh();
  w->r->hook(ev(R"({"hook_event_name":"UserPromptSubmit"})"), T0);
  w->r->output(T0 + 1s);
  // The output at 1 s sets the limit. It is exactly 20 s old here, and the rule asks for more than
  // 20; one second later it is met.
  EXPECT_EQ(w->r->State(T0 + 21s).first, "working");
  EXPECT_EQ(w->r->State(T0 + 22s).first, "idle");
  // The "idle" above was derived for the reader and not written back.
  EXPECT_EQ(w->r->storedState(), "working");
  // Output alone revives the turn, since the stored state is still "working".
  w->r->output(T0 + 22s);
  EXPECT_EQ(w->r->State(T0 + 23s).first, "working");

  // Codex has no hooks: its output times alone.
  auto codex = newXDAgent("codex", "", "", "", T0);
  // Time by itself changes nothing: until the first output there is no moment to count from.
  EXPECT_EQ(codex->State(T0 + 60s).first, "starting");
  codex->output(T0 + 60s);
  // 2 s after the output is under the 2.5 s limit; the next check is exactly 2.5 s after it and
  // reads "idle".
  EXPECT_EQ(codex->State(T0 + 62s).first, "working");
  EXPECT_EQ(codex->State(T0 + 62500ms).first, "idle");
  codex->setState("exited");
  // Fresh output would read "working", but "exited" is final and comes before the time rules.
  codex->output(T0 + 70s);
  EXPECT_EQ(codex->State(T0 + 70s).first, "exited");
}

TEST(AgentStates, OpenPromptLeavesTheScreen) {
  // The ask opens at T0, so 4 s falls within the five seconds in which the screen is not consulted
  // and 10 s falls after them. In the second row the clear-screen escape does not erase anything:
  // the bytes are searched as text, so the older prompt marks still count.
  struct Case {
    std::string screen;
    xdTime at;
    std::string want;
  } cases[] = {
      {"Do you want to proceed?\r\n\x1b[1m1. Yes\x1b[0m\r\n2. No", T0 + 10s, "ask"},
      {"Do you want to proceed?\r\n1. Yes\r\n\x1b[2J? for shortcuts", T0 + 10s, "ask"},
      {"\x1b[2J\x1b[H> \r\n  ? for shortcuts", T0 + 4s, "ask"},
      {"\x1b[2J\x1b[H> \r\n  ? for shortcuts", T0 + 10s, "idle"},
      {"Do you want to proceed?\r\n1. Yes\r\n  \x1b[31mInterrupted\x1b[0m by user", T0 + 10s, "idle"},
      {"nothing recognisable", T0 + 10s, "ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    auto w = fresh();
    // The callback owns a copy of the text and does not depend on the row.
    std::string shown = c.screen;
    w->r->screen = [shown] { return shown; };
    // ExitPlanMode opens its ask directly, with no notification needed, and so sets the ask's time
    // to T0.
    w->r->hook(ev(R"({"hook_event_name":"PreToolUse","tool_name":"ExitPlanMode"})"), T0);
    EXPECT_EQ(w->r->State(c.at).first, c.want);
    if (c.want == "idle") {
      // State() writes this change back, unlike the "idle" that comes from quiet times.
      EXPECT_EQ(w->r->storedState(), "idle") << "a prompt that left is stored as idle";
    }
  }
}

TEST(AgentStates, DontAskAgainChoice) {
  // The last two rows test the distance. After normalising, "2. yes" is at 0 and "1. yes" at 508
  // or 308; less 400 that is 108, too far, or -92, near enough.
  struct Case {
    std::string screen;
    bool want;
  } cases[] = {
      {"Do you want to run it?\r\n\u276f 1. Yes\r\n  2. Yes, and don't ask again\r\n  3. No", true},
      {"Do you want to run it?\r\n\u276f 1. Yes\r\n  2. No", false},
      {"2. Yes " + std::string(500, 'x') + " 1. Yes", false},
      {"2. Yes " + std::string(300, 'x') + " 1. Yes", true},
  };
  for (const auto& c : cases) {
    auto r = newXDAgent("claude", "", "", "", T0);
    std::string shown = c.screen;
    r->screen = [shown] { return shown; };
    EXPECT_EQ(r->sessionOK(), c.want) << c.screen.substr(0, 40);
  }
  // With no screen callback there is nothing to read, so the choice is not offered.
  EXPECT_FALSE(newXDAgent("claude", "", "", "", T0)->sessionOK());
}

TEST(AgentStates, QuestionTexts) {
  // The tool name alone decides here, so null input is fine.
  EXPECT_EQ(xdQuestionText("ExitPlanMode", nullptr), "a plan for you to approve");
  EXPECT_EQ(xdQuestionText("AskUserQuestion", ev(R"({"question":" Go? "})")), "Go?");
  // A blank first question falls back to the top-level one.
  EXPECT_EQ(xdQuestionText("AskUserQuestion", ev(R"({"questions":[{"question":""}],"question":"B"})")), "B");
  // "questions" of the wrong type is passed over, not an error.
  EXPECT_EQ(xdQuestionText("AskUserQuestion", ev(R"({"questions":"x"})")), "a question for you");
  // 400 characters come back as the first 300, with no mark added for the cut.
  EXPECT_EQ(xdQuestionText("AskUserQuestion", ev(R"({"question":")" + std::string(400, 'q') + "\"}")),
            std::string(300, 'q'));
  // The empty text tells hook() that Bash opens no ask by itself.
  EXPECT_EQ(xdQuestionText("Bash", ev(R"({"command":"ls"})")), "");
}

}  // namespace
}  // namespace vxm
