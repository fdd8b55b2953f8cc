// The looks: the rules every style text keeps, "theme.txt" as the app reads and writes it,
// the injection into local pages and the look message of a "theme" page message.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "deskenv.h"
#include "base/json.h"
#include "accounts.h"
#include "bridge.h"
#include "deskjson.h"
#include "looks.h"
#include "panes.h"

namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string, so a caller that needs the file to exist
// has to check for that itself. Binary mode keeps line endings as they are on disk.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. Binary mode matters for the "\r\n" case, whose bytes must reach
// the reader unchanged.
void spit(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

std::string theme_file() { return std::string(desk_data_dir()) + "/theme.txt"; }

// "--a:x;--b:y;" as a map, with the count of declarations (a repeated name counts twice).
std::map<std::string, std::string> props(const std::string& css, int* count) {
  std::map<std::string, std::string> m;
  *count = 0;
  size_t at = 0;
  while (at < css.size()) {
    size_t colon = css.find(':', at), semi = css.find(';', at);
    // Parsing ends at the first piece that is not a whole "name:value;". A last declaration
    // without its semicolon is therefore not counted, and a full style text would come out as 66
    // instead of 67.
    if (colon == std::string::npos || semi == std::string::npos || colon > semi) break;
    // In "--a:x;--b:y;" the first colon is at 3 and the semicolon at 5, which gives "--a" and "x"
    // and moves on to 6. A repeated name overwrites the earlier value while the count still grows,
    // so a count above the map's size reveals a duplicate.
    m[css.substr(at, colon - at)] = css.substr(colon + 1, semi - colon - 1);
    ++*count;
    at = semi + 1;
  }
  return m;
}

// The buffer holds exactly "#", six digits and the terminator. Padding keeps leading zeros, so
// 0x0c0703 becomes "#0c0703".
std::string hex6(uint32_t c) {
  char b[8];
  snprintf(b, sizeof b, "#%06x", static_cast<unsigned>(c));
  return b;
}

// The look, the preference, the environment and the theme file all outlive a single test, so each
// test starts from and leaves behind the same state: no file, system scheme, "frost".
class Looks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(desk_data_dir());
    fs::remove(theme_file());
    unsetenv("VEXMOOR_DESK_APPEARANCE");
    desk_env_reload();
    desk_theme_pref_set(0);
    look_set("frost");
  }
  void TearDown() override {
    unsetenv("VEXMOOR_DESK_APPEARANCE");
    desk_env_reload();
    fs::remove(theme_file());
    desk_theme_pref_set(0);
    look_set("frost");
  }
};

TEST_F(Looks, EveryStyleTextKeepsTheRules) {
  // Two entries for each look, light before dark, in the order of DESK_LOOKS. The entry for a look
  // is at look * 2 + dark, so look 1 in dark uses entry 3.
  struct Accents {
    const char *acc, *acc2, *new_bg;
  } accents[14] = {
      {"#446389", "#7e577a", "#4c6f99"}, {"#88c0d0", "#c9a6c3", "#88c0d0"}, {"#9a4e00", "#b8400a", "#9a4e00"},
      {"#ffa60d", "#ff6a2a", "#241306"}, {"#6d57a0", "#8a6a10", "#f2c84b"}, {"#c3b2ec", "#f2c84b", "#f2c84b"},
      {"#6e58a0", "#7a6a10", "#6e58a0"}, {"#bba8e8", "#e6c55a", "#bba8e8"}, {"#c4166f", "#00609a", "#c4166f"},
      {"#ff48b0", "#3db8ff", "#ff48b0"}, {"#000000", "#000000", "#000000"}, {"#ffffff", "#ffffff", "#ffffff"},
      {"#735800", "#735800", "#f5c518"}, {"#f5c518", "#f5c518", "#2a2a2a"},
  };
  int n0 = 0;
  auto frost = props(desk_look_css_text(0, 0), &n0);
  std::set<std::string> names;
  for (const auto& [k, v] : frost) names.insert(k);
  // The first look's light text is the reference. 67 declarations and 67 distinct names together
  // prove that it repeats none.
  ASSERT_EQ(n0, 67);
  ASSERT_EQ(names.size(), 67u);
  for (int look = 0; look < 7; look++)
    for (int dark = 0; dark < 2; dark++) {
      SCOPED_TRACE(std::string(DESK_LOOKS[look].name) + (dark ? " dark" : " light"));
      std::string css = desk_look_css_text(look, dark);
      // Spaces are accepted only in a text that has an "rgb(" value.
      EXPECT_EQ(css.find(' ') == std::string::npos || css.find("rgb(") != std::string::npos, true);
      int n = 0;
      auto p = props(css, &n);
      EXPECT_EQ(n, 67);
      std::set<std::string> have;
      for (const auto& [k, v] : p) have.insert(k);
      // Having exactly the reference names, with the count above, means that no look drops, adds
      // or repeats a property.
      EXPECT_EQ(have, names);
      // Indexing the map gives an empty string for an absent name, and two absent names would
      // compare equal. The aliases below therefore depend on the name check above.
      EXPECT_EQ(p["--term-bg"], p["--bg"]);
      EXPECT_EQ(p["--term-fg"], p["--fg"]);
      for (const char* k : {"--side-dim", "--term-dim", "--ansi-8"}) EXPECT_EQ(p[k], p["--dim"]) << k;
      EXPECT_EQ(p["--side"], p["--bar"]);
      EXPECT_EQ(p["--term-bar"], p["--bar"]);
      EXPECT_EQ(p["--term-acc"], p["--acc"]);
      EXPECT_EQ(p["--card"], p["--comp-bg"]);
      EXPECT_EQ(p["--btn"], p["--new-bg"]);
      EXPECT_EQ(p["--on-btn"], p["--new-fg"]);
      EXPECT_EQ(p["--pres-a1"], dark ? "200" : "170");
      if (dark) EXPECT_EQ(p["--shade"], "0,0,0");
      else {
        unsigned r = 0, g = 0, b = 0;
        ASSERT_EQ(sscanf(p["--fg"].c_str(), "#%2x%2x%2x", &r, &g, &b), 3);
        // In a light scheme the shade is the text colour as decimal numbers: a text colour of
        // "#102030" would need "16,32,48".
        EXPECT_EQ(p["--shade"], std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b));
      }
      const uint32_t* roles = dark ? DESK_LOOKS[look].dark : DESK_LOOKS[look].light;
      const char* role_prop[6] = {"--bg", "--bar", "--side-fg", "--dim", "--side-sel", "--rule"};
      // The properties stand in the order of the roles in desk_look. Role 1 of "graphite" in dark
      // is 0x171717, so its "--bar" must read "#171717".
      for (int r = 0; r < 6; r++) EXPECT_EQ(p[role_prop[r]], hex6(roles[r])) << role_prop[r];
      const Accents& a = accents[look * 2 + dark];
      EXPECT_EQ(p["--acc"], a.acc);
      EXPECT_EQ(p["--acc2"], a.acc2);
      EXPECT_EQ(p["--new-bg"], a.new_bg);
    }
  // "paper" is black, white and its two dim greys only.
  for (int dark = 0; dark < 2; dark++) {
    int n = 0;
    // Only values that start with "#" are compared, which passes over number lists such as
    // "--shade".
    for (const auto& [k, v] : props(desk_look_css_text(5, dark), &n))
      if (v[0] == '#') {
        EXPECT_TRUE(v == "#000000" || v == "#ffffff" || v == "#5c5c5c" || v == "#a6a6a6" || v == "#e6e6e6" ||
                    v == "#262626")
            << k << " " << v;
      }
  }
}

TEST_F(Looks, ThemeFileAndAppearance) {
  // Words match exactly and by line: "\r" is tolerated, but "Dark" and "paper " with its space
  // fall back to the defaults. A valid appearance overrides the whole file, so the look becomes
  // "frost" too, while "sepia" is ignored and the file counts.
  struct Case {
    const char* appearance;  // null: unset
    const char* file;        // null: no file
    int pref;
    const char* look;
  } cases[] = {
      {nullptr, "dark\r\nriso\r\n", 2, "riso"},
      {nullptr, "light", 1, "frost"},
      {nullptr, "system\namber\n", 0, "amber"},
      {nullptr, nullptr, 0, "frost"},
      {nullptr, "", 0, "frost"},
      {nullptr, "Dark\nFrost\n", 0, "frost"},
      {nullptr, "light\npaper \n", 1, "paper"},
      {nullptr, "weird stuff\nnot-a-look\n", 0, "frost"},
      {"dark", "light\namber\n", 2, "frost"},
      {"light", "dark\nriso\n", 1, "frost"},
      {"sepia", "dark\nriso\n", 2, "riso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    if (c.appearance) setenv("VEXMOOR_DESK_APPEARANCE", c.appearance, 1);
    else unsetenv("VEXMOOR_DESK_APPEARANCE");
    desk_env_reload();
    if (c.file) spit(theme_file(), c.file);
    else fs::remove(theme_file());
    // Starting from a look that no case expects shows that desk_prepare_theme sets the look
    // itself, even when the file is absent or names an unknown one.
    look_set("lilies");
    EXPECT_EQ(desk_prepare_theme(), c.pref);
    EXPECT_STREQ(DESK_LOOKS[desk_look_index()].name, c.look);
  }
}

TEST_F(Looks, LookNamesAndNumbers) {
  EXPECT_EQ(look_set("Frost"), 0);
  EXPECT_EQ(look_set("paper"), 5);
  // An empty name selects look 0, the same as an unknown one, and the return value is the index
  // now in force.
  EXPECT_EQ(look_set(""), 0);
  EXPECT_EQ(look_set("graphite"), 6);
  EXPECT_EQ(desk_look_rgb(1, 1), 0x171717u);
  look_set("paper");
  EXPECT_EQ(desk_look_rgb(0, 5), 0x000000u);
  look_set("lilies");
  desk_theme_pref_set(2);
  desk_window_dark(desk_theme_dark());
  EXPECT_EQ(desk_look_number(), 7);
  // The length 21 takes in the terminating zero, so the value must be exactly 7 and not just begin
  // with it. Without a length the string would stop before that zero.
  EXPECT_NE(pane_env("", nullptr, "").find(std::string("VEXMOOR_EMBED_DARK=7\0", 21)), std::string::npos);
}

TEST_F(Looks, InjectionIntoLocalPages) {
  desk_theme_pref_set(1);
  look_set("amber");
  // The three pages cover the places for the block, in order of preference: before the closing
  // head tag, else before the body tag, else at the very start of the text.
  struct Case {
    const char* page;
    const char* before;  // the block comes right before this text
  } cases[] = {
      {"<html><head><title>x</title></head><body>hi</body></html>", "</head>"},
      {"<html><body class=a>hi</body></html>", "<body class=a>"},
      {"just text", "just text"},
  };
  for (const auto& c : cases) {
    std::string out = desk_look_html(c.page);
    size_t block = out.find("<style id=vxm-look>html:root:root{color-scheme:light;--");
    ASSERT_NE(block, std::string::npos) << c.page;
    // The 9 is the length of "</script>", so nothing may stand between the end of the block and
    // the page's own text.
    EXPECT_EQ(out.find(c.before), out.find("</script>", block) + 9) << c.page;
    size_t call = out.find("__vxmLook({t:'look',id:'amber',scheme:'light',css:");
    ASSERT_NE(call, std::string::npos);
    EXPECT_GT(call, out.find("<script>", block));
    EXPECT_LT(call, out.find("</script>", block));
  }
  // A fixed preference gives one scheme, as above. The system preference must give the light rules
  // first and the dark ones inside a media query, still for "amber".
  desk_theme_pref_set(0);
  char css[16384];
  desk_look_css(css, sizeof css);
  std::string s = css;
  EXPECT_EQ(s.rfind("html:root:root{color-scheme:light;", 0), 0u);
  EXPECT_NE(s.find("}@media (prefers-color-scheme:dark){html:root:root{color-scheme:dark;--bg:#0c0703;"),
            std::string::npos);
}

TEST_F(Looks, ThemeMessageSavesAndSpreads) {
  std::string log = std::string(desk_data_dir()) + "/strip-look.log";
  // Only the first line of the log is read below, so lines from an earlier run must be gone.
  fs::remove(log);
  setenv("VEXMOOR_DESK_TEST_HOOKS", "1", 1);
  setenv("VEXMOOR_DESK_STRIP_LOG", log.c_str(), 1);
  desk_env_reload();
  desk_message(R"({"t":"theme","theme":"dark","look":"riso"})");
  EXPECT_EQ(slurp(theme_file()), "dark\nriso\n");
  std::string line = slurp(log);
  ASSERT_FALSE(line.empty());
  auto m = base::jsonParse(line.substr(0, line.find('\n')));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["t"], "look");
  EXPECT_EQ((*m)["id"], "riso");
  EXPECT_EQ((*m)["scheme"], "dark");
  // Searching backwards from position 0 tests only the start of the text. An explicit dark choice
  // has to open with the dark rules.
  EXPECT_EQ((*m)["css"].get<std::string>().rfind("html:root:root{color-scheme:dark;--bg:#191a24;", 0), 0u);
  EXPECT_EQ(desk_look_number(), 9);

  // A light theme without a look keeps the look; an unknown look is "frost".
  desk_message(R"({"t":"theme","theme":"light"})");
  EXPECT_EQ(slurp(theme_file()), "light\nriso\n");
  desk_message(R"({"t":"theme","look":"neon"})");
  // A message without a theme stores "system"; it does not keep the "light" saved just before.
  EXPECT_EQ(slurp(theme_file()), "system\nfrost\n");

  // Under VEXMOOR_DESK_APPEARANCE the choice applies but the file stays.
  setenv("VEXMOOR_DESK_APPEARANCE", "dark", 1);
  desk_env_reload();
  desk_message(R"({"t":"theme","theme":"light","look":"amber"})");
  // The file still holds what the previous message saved, while index 1 below shows that "amber"
  // took effect in memory.
  EXPECT_EQ(slurp(theme_file()), "system\nfrost\n");
  EXPECT_EQ(desk_look_index(), 1);
  // TearDown does not clear these two variables, so they are removed here before the environment
  // is read again.
  unsetenv("VEXMOOR_DESK_STRIP_LOG");
  unsetenv("VEXMOOR_DESK_TEST_HOOKS");
  desk_env_reload();
}

}  // namespace
