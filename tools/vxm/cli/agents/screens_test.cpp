// Setup screens, read from generated screen bytes through the screen model, and the keys that
// answer them and questions with choices.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/screens.h"
#include "base/json.h"
#include "screen/termgrid.h"

namespace vxm {
namespace {

const xdTime T0 = xdTime(std::chrono::seconds(1'800'000'000));

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// A framed dialog the way Claude Code draws one, starting at the top of a cleared screen.
std::string trustDialog() {
  std::string w = rep("\u2500", 50);
  return "\x1b[2J\x1b[H\r\n\u256d" + w + "\u256e\r\n" +
         "\u2502 \x1b[1mDo you trust the files in this folder?\x1b[0m \u2502\r\n"
         "\u2502                                   \u2502\r\n"
         "\u2502 /home/me/app                      \u2502\r\n"
         "\u2502 \x1b[36m\u276f 1. Yes, proceed\x1b[0m               \u2502\r\n"
         "\u2502   2. No, exit                     \u2502\r\n"
         "\u2570" +
         w + "\u256f\r\n   Enter to confirm \u00b7 Esc to exit\r\n";
}

std::string promptBox() { return "\r\n" + rep("\u2500", 60) + "\r\n\u276f \r\n" + rep("\u2500", 60) + "\r\n"; }

std::shared_ptr<xdAgent> onScreen(const std::string& provider, const std::string& bytes) {
  auto r = newXDAgent(provider, "", "", "", T0);
  r->screen = [bytes] { return bytes; };
  return r;
}

TEST(AgentScreens, SetupScreens) {
  struct Case {
    const char* name;
    std::string bytes;
    bool prompted;
    std::string kind;
  } cases[] = {
      {"trust dialog", trustDialog(), false, "trust"},
      {"trust dialog then the prompt box", trustDialog() + promptBox(), false, ""},
      {"trust dialog below the cursor", trustDialog() + "\x1b[1;1H", false, ""},
      {"trust after a prompt", trustDialog(), true, ""},
      {"theme",
       "\x1b[2J\x1b[HLet's get started.\r\n\r\nChoose the text style that looks best\r\n\u276f 1. Dark mode\r\n", false,
       "theme"},
      {"theme after a prompt", "\x1b[2J\x1b[HChoose the text style\r\n\u276f 1. Dark mode\r\n", true, ""},
      {"notes", "\x1b[2J\x1b[HSecurity notes:\r\n 1. Claude can make mistakes\r\nPress Enter to continue\r\n", false,
       "notes"},
      {"auto after a prompt", "\x1b[2J\x1b[HMake auto mode your default?\r\n\u276f 1. Yes\r\n  2. No\r\n", true,
       "auto"},
      {"login", "\x1b[2J\x1b[HSelect login method:\r\n\u276f 1. Claude account\r\n", false, "login"},
      {"invalid key after the ready mark",
       "? for shortcuts\r\n\x1b[31mInvalid API key\x1b[0m \u00b7 Please run /login\r\n", false, "login"},
      {"a ready mark after the setup phrase", "Press Enter to continue\r\n? for shortcuts\r\n", false, ""},
      {"plain output", "hello world\r\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = onScreen("claude", c.bytes);
    if (c.prompted) r->hook(nlohmann::json{{"hook_event_name", "UserPromptSubmit"}}, T0);
    auto [kind, text] = r->setupScreen();
    EXPECT_EQ(kind, c.kind);
    auto [state, ask] = r->State(T0);
    if (c.kind.empty()) {
      EXPECT_NE(state, "setup");
    } else {
      EXPECT_EQ(state, "setup");
      ASSERT_TRUE(ask);
      EXPECT_EQ(ask->Tool, "setup:" + c.kind);
      EXPECT_EQ(ask->Text, text);
      EXPECT_EQ(ask->ID, 0);
    }
  }
  EXPECT_EQ(onScreen("codex", trustDialog())->setupScreen().first, "");
  EXPECT_TRUE(onScreen("codex", trustDialog())->readyScreen());
  EXPECT_FALSE(onScreen("claude", trustDialog())->readyScreen());
  EXPECT_TRUE(onScreen("claude", "> \r\n? for shortcuts")->readyScreen());
  EXPECT_FALSE(onScreen("claude", "> \r\nclaude code v2")->readyScreen());
}

TEST(AgentScreens, SetupKeys) {
  struct Case {
    std::string kind, screen;
    bool allow;
    std::string keys, err;
  } cases[] = {
      {"auto", "", true, "\r", ""},
      {"auto", "", false, "\x1b[B\r", ""},
      {"theme", "", true, "\r", ""},
      {"notes", "", false, "", "this screen has only one way on: allow"},
      {"trust", "\u276f Yes, I trust this folder\r\n  No, exit", true, "\r", ""},
      {"trust", "\u276f Yes, I trust this folder\r\n  No, exit", false, "\x1b", ""},
      {"trust", "  Yes, I trust this folder\r\n\u276f No, exit", false, "\r", ""},
      {"trust", "  Yes, I trust this folder\r\n\u276f No, exit", true, "\x1b[B\r", ""},
      {"trust", "  1. Yes, I trust\r\n\u276f 2. No, exit", true, "1", ""},
      {"trust", "  1. Yes, I trust\r\n\u276f 2. No, exit", false, "", "the screen is still drawing; try again"},
      {"trust", "", true, "", "the screen is still drawing; try again"},
      {"login", "", true, "", "this screen needs the person at that device"},
      {"login", "", false, "", "this screen needs the person at that device"},
      {"other", "", true, "", "this screen needs the person at that device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.screen + (c.allow ? " allow" : " deny"));
    auto keys = onScreen("claude", c.screen)->setupKeys(c.kind, c.allow);
    if (c.err.empty()) {
      ASSERT_TRUE(keys) << keys.error().text();
      EXPECT_EQ(*keys, c.keys);
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().text(), c.err);
    }
  }
}

TEST(AgentScreens, ScreenLines) {
  termGrid g(10, 3, 0);
  g.write("\u4e2d\u6587 A\u00a0b\r\n");
  auto [lines, cursor] = xdLiveLines(&g);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\u4e2d\u6587 a b");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(cursor, 1);
  EXPECT_EQ(xdLiveLines(nullptr), xdLines({}, -1));
  g.write("\x1b[?1049h\x1b[HALT");
  EXPECT_EQ(xdLiveLines(&g).first[0], "alt");

  EXPECT_EQ(xdDialogLine("\u2502 \u276f 1. Yes, proceed   \u2502"), "Yes, proceed");
  EXPECT_EQ(xdDialogLine("| > 12. twelve |"), "twelve");
  EXPECT_EQ(xdDialogLine("  123. not an option"), "123. not an option");
  EXPECT_EQ(xdDialogLine("\u25cf * done."), "done.");
}

TEST(AgentScreens, Questions) {
  auto in = base::jsonParse(R"({"questions":[
      {"question":"  Which colour? ","header":"Colour","options":[{"label":"Red"},{"label":"Green","description":" g "},"x",{"label":"Blue"}]},
      {"question":"Which parts?","multiSelect":true,"options":[{"label":"a"},{"label":"b"},{"label":"c"}]},
      {"question":"  "}, 7]})");
  ASSERT_TRUE(in);
  auto qs = xdParseQuestions("AskUserQuestion", *in);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(
      base::jsonEncode(xdQuestionJSON(qs[0])),
      R"({"header":"Colour","question":"Which colour?","options":[{"label":"Red"},{"label":"Green","description":"g"},{"label":"Blue"}]})");
  EXPECT_TRUE(xdParseQuestions("Bash", *in).empty());

  struct Case {
    std::string answer;
    std::vector<std::string> keys;
    std::string err;
  } cases[] = {
      {R"({"answers":[{"pick":[2]},{"pick":[1,3]}]})",
       {"2", "1", "3", "\x1b[B", "\x1b[B", "\x1b[B", "\x1b[B", "\r"},
       ""},
      {R"({"answers":[{"other":"  my   own "},{"pick":[2],"other":"more"}]})",
       {"4", "my own", "\r", "2", "4", "\x1b[B", "\x1b[B", "\x1b[B", "more", "\x1b[B", "\r"},
       ""},
      {R"({"answers":[{"pick":[2]}]})", {}, "changed: the question on screen has 2 parts, the answer 1"},
      {R"({"answers":[{},{"pick":[1]}]})", {}, "no answer for \"Which colour?\""},
      {R"({"answers":[{"pick":[1,2]},{"pick":[1]}]})", {}, "\"Which colour?\" takes one answer"},
      {R"({"answers":[{"pick":[1],"other":"x"},{"pick":[1]}]})", {}, "\"Which colour?\" takes one answer"},
      {R"({"answers":[{"pick":[4]},{"pick":[1]}]})", {}, "changed: \"Which colour?\" has no choice 4"},
      {R"({"answers":[{"pick":[1]},{"pick":[2,2]}]})", {}, "changed: \"Which parts?\" has no choice 2"},
      {"not json", {}, "the answer is not readable"},
      {R"({"answers":"x"})", {}, "the answer is not readable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto a = xdParseAnswers(c.answer, qs);
    if (!c.err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(xdAnswerKeys(qs, *a), c.keys);
  }
  // Picks stop at 8, whatever the number of options.
  xdQuestion ten{.Question = "Q"};
  for (int i = 0; i < 10; i++) ten.Options.push_back({std::to_string(i), ""});
  auto nine = xdParseAnswers(R"({"answers":[{"pick":[9]}]})", {ten});
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().text(), "changed: \"Q\" has no choice 9");
}

}  // namespace
}  // namespace vxm
