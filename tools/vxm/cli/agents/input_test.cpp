// Input actions on an agent record whose terminal is a recording writer and whose screen is
// a text the test sets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "agents/input.h"

namespace vxm {
namespace {

// Keeps each `Write` as its own entry, so tests can check how the bytes were split and in what
// order, and not only their sum.
struct recWriter : xdTermWriter {
  base::Error Write(std::string_view b) override {
    std::lock_guard lk(mu);
    got.emplace_back(b);
    return {};
  }
  std::vector<std::string> writes() {
    std::lock_guard lk(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::string> got;
};

struct session {
  explicit session(const std::string& provider) : ag(newXDAgent(provider, "s1", "/w", "")) {
    // Reads `screenText` at the time of the call, so a later `show` changes what the agent sees.
    ag->screen = [this] {
      std::lock_guard lk(mu);
      return screenText;
    };
    hook({{"hook_event_name", "SessionStart"}});
  }
  void hook(const nlohmann::json& ev) { ag->hook(ev, xdClock::now()); }
  // A permission prompt for a shell command.
  void ask(const std::string& command = "ls -la") {
    // The first event brings the tool and its command, the second opens the prompt. The prompt's
    // text is the command and not the message "permission", as the "(Bash: ls -la)" check below
    // shows.
    hook({{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_input", {{"command", command}}}});
    hook({{"hook_event_name", "Notification"}, {"notification_type", "permission_prompt"}, {"message", "permission"}});
  }
  void show(const std::string& s) {
    std::lock_guard lk(mu);
    screenText = s;
  }
  int64_t askID() { return ag->State(xdClock::now()).second.value_or(xdAsk{}).ID; }

  std::mutex mu;
  std::string screenText;
  // Declared last so that the session lets go of it first: its `screen` function uses the mutex
  // and the text above.
  std::shared_ptr<xdAgent> ag;
};

// The first half runs with no prompt open, the second with one. The writer is shared by both, so
// the last check covers every refusal in the test.
TEST(XdInput, RefusalsWriteNothing) {
  session s("codex");
  recWriter w;
  struct Case {
    std::string action, text, want;
  } cases[] = {
      {"keys", "", "no keys"},
      {"send", "  \n ", "nothing to send"},
      {"bogus", "", "unknown action \"bogus\""},
      {"answer", "{}", "no question is open"},
      {"allow", "", "no permission prompt is open"},
  };
  for (const auto& c : cases) EXPECT_EQ(xdInput(*s.ag, w, c.action, c.text).text(), c.want) << c.action;
  EXPECT_TRUE(w.writes().empty());

  s.ask();
  EXPECT_EQ(xdInput(*s.ag, w, "send", "hello").text(),
            "busy: a permission prompt is open (Bash: ls -la); allow or deny it first");
  // One past the real ID stands for a prompt that was replaced. The next check leaves the ID at 0
  // and gives only a different text, so each comparison is shown to refuse by itself.
  EXPECT_EQ(xdInput(*s.ag, w, "allow", "", "", s.askID() + 1).text(),
            "changed: the prompt on screen is a different one now");
  EXPECT_EQ(xdInput(*s.ag, w, "allow", "", "some other command").text(),
            "changed: the prompt on screen is a different one now");
  // No screen text was set, so there is no such choice to find; the table in the next test shows
  // the same action passing once the screen lists it.
  EXPECT_EQ(xdInput(*s.ag, w, "allow_session", "").text(), "this prompt has no \"don't ask again\" choice");
  EXPECT_TRUE(w.writes().empty());
}

TEST(XdInput, KeysInterruptsAndPromptAnswers) {
  struct Case {
    std::string provider, action;
    bool prompt;
    std::string screen, want;
  } cases[] = {
      {"codex", "keys", false, "", "x\x1b[A"},
      {"codex", "interrupt", false, "", "\x1b"},
      {"claude", "interrupt", false, "", "\x1b"},
      {"grok", "interrupt", false, "", "\x03"},
      {"codex", "allow", true, "", "\r"},
      {"codex", "deny", true, "", "\x1b"},
      {"codex", "allow_session", true, "1. yes\n2. yes, and don't ask again\n3. no", "2"},
  };
  for (const auto& c : cases) {
    session s(c.provider);
    s.show(c.screen);
    recWriter w;
    // Stays 0 for rows without a prompt, which turns the comparison with the seen prompt off.
    int64_t id = 0;
    if (c.prompt) {
      s.ask();
      id = s.askID();
    }
    // For "keys" the expected bytes are also the input, since that action passes them through
    // unchanged.
    base::Error err = xdInput(*s.ag, w, c.action, c.action == "keys" ? c.want : "", "", id);
    EXPECT_FALSE(err) << c.action << ": " << err.text();
    // Compares the whole list, so a second write, such as an extra Enter, would fail the row too.
    EXPECT_EQ(w.writes(), std::vector<std::string>{c.want}) << c.provider << " " << c.action;
    if (c.prompt) {
      EXPECT_EQ(s.ag->storedState(), "working") << "an answered prompt goes back to work";
    }
  }
}

TEST(XdInput, AQuestionIsOnlyDismissed) {
  session s("codex");
  // This one event is enough to open a question; unlike `ask`, no notification has to follow.
  s.hook(nlohmann::json::parse(R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion",
    "tool_input":{"questions":[{"question":"Which one?","header":"Pick","options":[{"label":"A"},{"label":"B"}]}]}})"));
  ASSERT_EQ(s.ag->State(xdClock::now()).first, "ask");
  recWriter w;
  EXPECT_EQ(xdInput(*s.ag, w, "allow", "").text(),
            "this is a question: pick an answer (xd-input answer), or deny to dismiss it");
  // The ID is compared before the answer is parsed, so the empty "{}" is never looked at.
  EXPECT_EQ(xdInput(*s.ag, w, "answer", "{}", "", s.askID() + 5).text(),
            "changed: the question on screen is a different one now");
  EXPECT_TRUE(w.writes().empty());
  // A deny without a seen text or ID skips the comparison and is the one action `permit` lets
  // through for a question.
  EXPECT_FALSE(xdInput(*s.ag, w, "deny", ""));
  EXPECT_EQ(w.writes(), std::vector<std::string>{"\x1b"});
}

TEST(XdInput, ATurnOfSeveralLinesIsOnePasteAndOneEnter) {
  session s("codex");
  recWriter w;
  ASSERT_FALSE(xdInput(*s.ag, w, "send", "one\r\ntwo"));
  // The "\r\n" becomes "\n" inside the paste marks, so the line break does not submit half the
  // turn. Enter is a write of its own, after the paste has landed.
  EXPECT_EQ(w.writes(), (std::vector<std::string>{"\x1b[200~one\ntwo\x1b[201~", "\r"}));
}

// A writer that types turns itself gets the prepared turn whole.
struct turnWriter : recWriter {
  // Sends `sendTurn` to `typeTurn` instead of `xdSubmit`.
  bool typesTurns() const override { return true; }
  base::Error typeTurn(std::string_view b) override {
    turns.emplace_back(b);
    return {};
  }
  std::vector<std::string> turns;
};

TEST(XdInput, AWriterThatTypesTurnsGetsThem) {
  session s("codex");
  turnWriter w;
  ASSERT_FALSE(xdInput(*s.ag, w, "send", "hello"));
  EXPECT_EQ(w.turns, std::vector<std::string>{"hello"});
  // Not even an Enter is written from outside; submitting is left to the writer.
  EXPECT_TRUE(w.writes().empty());
}

// The reader shows the same text for ever, so both 3-second waits run out and the test takes over
// 6 seconds. The provider must be "claude", because `xdSubmit` returns for others before it looks
// at the box.
TEST(XdInput, AClaudeTurnThatStaysInTheBoxIsNotSubmitted) {
  session s("claude");
  recWriter w;
  // Longer than the 80 characters the message shows, so the test can tell the cut message from the
  // full text kept in `box()`.
  std::string box(100, 'q');
  auto [taken, err] = xdSubmit(*s.ag, w, box, [&] { return std::make_pair(box, true); });
  EXPECT_FALSE(taken);
  auto* ns = base::as<errNotSubmitted>(err);
  ASSERT_TRUE(ns) << err.text();
  EXPECT_EQ(ns->box(), box);
  EXPECT_EQ(err.text(), "typed, not submitted: the text is in the session's input box (\"" + std::string(80, 'q') +
                            "\") but Enter did not send it, twice; it was left there for the person to send or clear");
  EXPECT_EQ(w.writes(), (std::vector<std::string>{box, "\r", "\r"}));
}

TEST(XdInput, AClaudeTurnIsTakenWhenTheBoxEmptiesOrTheHookSaysSo) {
  session s("claude");
  recWriter w;
  int reads = 0;
  auto [taken, err] = xdSubmit(*s.ag, w, "hi", [&] {
    // The text shows until Enter is pressed, then the box is empty.
    reads++;
    // One write means only the text is in, so the box shows "hi" while `xdLanded` waits. The
    // second write is the Enter, after which the box reads empty.
    return std::make_pair(std::string(w.writes().size() > 1 ? "" : "hi"), true);
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(taken);
  EXPECT_EQ(w.writes(), (std::vector<std::string>{"hi", "\r"}));

  recWriter w2;
  auto [taken2, err2] = xdSubmit(*s.ag, w2, "hi", [&] {
    // Here the box never empties and only the submit count can decide. The first reading after
    // Enter fires the hook but still returns "hi"; the next round finds the count raised and
    // stops.
    if (w2.writes().size() > 1) s.hook({{"hook_event_name", "UserPromptSubmit"}});
    return std::make_pair(std::string("hi"), true);
  });
  EXPECT_FALSE(err2) << err2.text();
  EXPECT_TRUE(taken2);
  // Text and one Enter: the count rose in time, so there was no second press.
  EXPECT_EQ(w2.writes().size(), 2u);
}

TEST(XdInput, AskWhat) {
  struct Case {
    std::optional<xdAsk> ask;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {xdAsk{}, ""},
      {xdAsk{.Tool = "Bash", .Text = "ls   -la\n x"}, " (Bash: ls -la x)"},
      {xdAsk{.Tool = "Edit", .Text = "{}"}, " (Edit)"},
      {xdAsk{.Text = "why"}, " (why)"},
      {xdAsk{.Tool = "Bash", .Text = std::string(130, 'z')}, " (Bash: " + std::string(120, 'z') + ")"},
  };
  // The rows cover runs of white space joined to one space, "{}" treated as no text, a missing
  // tool, and 130 letters cut to 120 with no mark added.
  for (const auto& c : cases) EXPECT_EQ(xdAskWhat(c.ask), c.want);
}

}  // namespace
}  // namespace vxm
