// The chat tab's slash commands: the completion list, the words that run, "/theme"'s words.
#include <gtest/gtest.h>

#include "tui/slash.h"

namespace vxm {
namespace {

std::vector<std::string> names(std::string_view input) {
  std::vector<std::string> out;
  for (const slashCmd* c : slashMatches(input)) out.emplace_back(c->name);
  return out;
}

TEST(TuiSlash, TheCompletionListFollowsTheInput) {
  using L = std::vector<std::string>;
  EXPECT_EQ(names("/").size(), 12u);
  EXPECT_EQ(names("/"), (L{"/new", "/stop", "/pin", "/archive", "/rename", "/delete", "/theme", "/mail", "/calendar",
                           "/settings", "/close", "/quit"}));
  EXPECT_EQ(names("/c"), (L{"/calendar", "/close"}));
  EXPECT_EQ(names("/cal"), (L{"/calendar"}));
  // Matching minds letter case, so "/Quit" finds nothing. The space in "/rename " and the newline
  // in "/new\nx" each end the command word.
  for (std::string_view none : {"/zz", "/Quit", "/rename ", "/new\nx", "hello", ""})
    EXPECT_EQ(names(none), L{}) << none;
  // at(0) throws on an empty list, so a missing match fails the test rather than reading past the
  // end. The pointer stays good after the temporary vector is gone.
  const slashCmd* theme = slashMatches("/th").at(0);
  EXPECT_EQ(theme->args, "ID [day|night|auto]");
  EXPECT_EQ(theme->help, "the account theme (every app)");
}

TEST(TuiSlash, WordsThatRun) {
  // An empty want means the word does not run. "/" is a prefix of every command, yet only whole
  // words count here.
  struct {
    std::string_view word, want;
  } cases[] = {
      {"/new", "/new"}, {"/cal", "/calendar"}, {"/exit", "/quit"}, {"/cancel", "/stop"},
      {"/Quit", ""},    {"/calendars", ""},    {"new", ""},        {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slashWord(c.word), c.want) << c.word;
}

TEST(TuiSlash, ThemeWordsSetTheSchemeOrTheTheme) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(slashThemeArgs({}), (P{"", ""}));
  EXPECT_EQ(slashThemeArgs({"night"}), (P{"", "dark"}));
  EXPECT_EQ(slashThemeArgs({"Amber", "DAY"}), (P{"amber", "light"}));
  // The last word of each kind wins: "light" replaces "auto" and "amber" replaces "frost".
  EXPECT_EQ(slashThemeArgs({"auto", "frost", "light", "amber"}), (P{"amber", "light"}));
  EXPECT_EQ(slashThemeArgs({"system"}), (P{"", "system"}));
}

}  // namespace
}  // namespace vxm
