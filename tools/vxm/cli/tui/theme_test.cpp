// Palettes, the colour mode and the background from the environment and the terminal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "tui/tui.h"

namespace vxm {
namespace {

// The map is captured by value, so the returned function may outlive the argument. A missing name
// gives an empty string, which colorModeFor treats the same as one set to nothing.
getenvFn envOf(std::map<std::string, std::string> m) {
  return [m](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(TuiTheme, Palettes) {
  tuiPal night = tuiPalette("frost", true);
  EXPECT_EQ(night.bg, rgb(0x2e, 0x34, 0x40));
  EXPECT_EQ(night.termAcc, rgb(0xa3, 0xbe, 0x8c));
  tuiPal unknown = tuiPalette("Frost", true);  // letter case counts: not in the table
  // Comparing the bytes checks every role at once: the unknown id must give the whole frost night
  // palette, not just its background.
  EXPECT_EQ(std::memcmp(&unknown, &night, sizeof night), 0);
  // The fallback still follows the wanted brightness, so this is the frost day background.
  EXPECT_EQ(tuiPalette("nope", false).bg, rgb(0xec, 0xef, 0xf4));
  tuiPal paper = tuiPalette("paper", false);
  EXPECT_EQ(paper.fg, rgb(0, 0, 0));  // black is a real colour, not the default
  EXPECT_NE(paper.fg, 0u);
  EXPECT_EQ(paper.onAcc, rgb(0xff, 0xff, 0xff));
  EXPECT_EQ(tuiPalette("graphite", true).synKw, rgb(0xf5, 0xc5, 0x18));
  EXPECT_EQ(tuiPalette("amber", false).codeDim, rgb(0x7a, 0x4c, 0x18));
  EXPECT_EQ(tuiThemeIDs().size(), 7u);
}

TEST(TuiTheme, ColourModeAndBackground) {
  // The first two cases show that turning colour off beats COLORTERM. "24BIT" passes in capitals,
  // but "wezterm" does not match "WezTerm". An empty NO_COLOR has no effect.
  struct Case {
    std::map<std::string, std::string> env;
    colorMode want;
  } cases[] = {
      {{{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}}, colorNone},
      {{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, colorNone},
      {{{"COLORTERM", "24BIT"}}, colorTrue},
      {{{"TERM_PROGRAM", "WezTerm"}}, colorTrue},
      {{{"TERM_PROGRAM", "wezterm"}}, color256},
      {{{"WT_SESSION", "x"}}, colorTrue},
      {{{"TERM", "xterm-kitty"}}, colorTrue},
      {{{"TERM", "xterm-direct"}}, colorTrue},
      {{{"KITTY_WINDOW_ID", "1"}}, colorTrue},
      {{{"TERM", "xterm-256color"}}, color256},
      {{{"NO_COLOR", ""}}, color256},
  };
  for (const auto& c : cases) EXPECT_EQ(colorModeFor(envOf(c.env)), c.want);

  // "0;default" is not a number and falls back to dark. "12" has no semicolon, so it is itself the
  // background, and 12 is light.
  struct Bg {
    const char* v;
    bool dark;
  } bgs[] = {{"15;0", true}, {"0;15", false}, {"0;default", true}, {"0;8", true},
             {"0;7", false}, {"", true},      {"12", false},       {"0;-1", true}};
  for (const auto& b : bgs) EXPECT_EQ(darkFromEnv(envOf({{"COLORFGBG", b.v}})), b.dark) << b.v;

  // "f/f/f" is white because one digit is scaled by 15. The failing bodies cover too many and too
  // few parts, an empty part, another prefix, a bad digit and nine digits.
  struct Reply {
    const char* body;
    bool dark, ok;
  } replies[] = {
      {"11;rgb:1e1e/1e1e/1e1e", true, true},
      {"rgb:ffff/ffff/ffff", false, true},
      {"11;rgb:ff/ff/ff", false, true},
      {"11;rgb:f/f/f", false, true},
      {"11;rgb:0/0/0/0", false, false},
      {"11;rgb:ff//ff", false, false},
      {"11;rgba:0/0/0", false, false},
      {"11;rgb:g0/0/0", false, false},
      {"11;rgb:123456789/0/0", false, false},
      {"11;rgb:0/0", false, false},
      {"", false, false},
  };
  for (const auto& r : replies) {
    auto [dark, ok] = darkFromReply(r.body);
    EXPECT_EQ(ok, r.ok) << r.body;
    // The brightness has no meaning for a reply that could not be read, so it is checked only for
    // good ones.
    if (ok) {
      EXPECT_EQ(dark, r.dark) << r.body;
    }
  }
}

TEST(TuiTheme, SchemeWordsAndAnswers) {
  EXPECT_EQ(schemeWord("NIGHT"), "dark");
  EXPECT_EQ(schemeWord("auto"), "system");
  EXPECT_EQ(schemeWord("Light"), "light");
  EXPECT_EQ(schemeWord("frost"), "");
  EXPECT_EQ(schemeText("system"), "Auto (each device's light or dark)");
  EXPECT_EQ(schemeText("odd"), "");
  // Field by field: a mistyped field is empty, never a throw.
  themeValue t = themeFrom(nlohmann::json::parse(R"({"theme":5,"scheme":"dark","at":"x","themes":["a",3,"b"]})"));
  EXPECT_EQ(t.Theme, "");
  EXPECT_EQ(t.Scheme, "dark");
  EXPECT_EQ(t.At, 0);
  EXPECT_EQ(t.Themes, (std::vector<std::string>{"a", "b"}));
  // An array is valid JSON but not an object, so the parser gives back the default value.
  EXPECT_EQ(themeFrom(nlohmann::json::parse("[1]")).Theme, "");
}

}  // namespace
}  // namespace vxm
