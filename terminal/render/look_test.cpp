/*
 * Checks the look settings end to end: the saved text, the config keys, the derived shades, the
 * palette and the embedded looks with their notices. The tests share global state and count on the
 * fixture for the starting point: scheme row 4, font row 31 with font_auto on, and no embedded
 * look applied yet. Expected colors are written out as numbers, so a change to a blend factor or a
 * table shows up here.
 */
#include <cstdio>
#include <string>

#include "render/test_support.h"

namespace term {
namespace {

using LookTest = RenderTest;

// Saves into memory and returns the text. The stream's buffer and length are final only after
// fclose, and the buffer is then ours to free, so the string is copied in between.
std::string saved() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  config_look_save(f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Compares the whole text, so a new font, a new scheme or a changed comment line has to be entered
// here as well.
TEST_F(LookTest, SaveOfDefaultsIsTheDocumentedText) {
  std::string want =
      "# the font and color scheme, a letter each (the settings, under the tabs, pick them):\n#"
      " U=Unifont 8x16 Z=Tamzen 8x15 F=Fixed 7x13 t=Terminus 12x24 Y=Sony 12x24 E=ETL 12x24"
      " M=Terminus 14x28 T=Terminus 16x32 C=Courier 15x24 R=Courier 20x29 H=Zudireve 12x26"
      " a=Terminus 8x16 b=Terminus 10x18 c=Terminus 10x20 d=Terminus 11x22 z=Tamzen 8x16"
      " x=Tamzen 10x20 f=Fixed 9x18 g=Fixed 10x20 p=UW ttyp0 9x17 q=UW ttyp0 9x18"
      " h=Zudireve 12x28 i=Zudireve 12x30 j=Zudireve 12x32 k=Zudireve 12x34 l=Zudireve 13x28"
      " m=Zudireve 14x28 n=Zudireve 15x28 o=Zudireve 16x26 r=Zudireve 13x25 s=Zudireve 13x26"
      " u=Zudireve 13x27"
      "\nfont=u\n# font_auto=1: no font picked yet, the size follows the screen's DPI\nfont_auto=1\n#"
      " h=vexmoor d=Dracula m=Monokai n=Nord g=Gruvbox Dark s=Solarized Dark o=One Dark"
      " c=Catppuccin Mocha k=Tokyo Night r=Rose Pine G=Gruvbox Light S=Solarized Light"
      " O=One Light C=Catppuccin Latte K=Tokyo Night Day R=Rose Pine Dawn"
      "\ntheme=g\n# 1=right underlay, 2=left underlay; drag the menu handle to place it\n"
      "tab_underlay=1\ndock_row=0\n";
  EXPECT_EQ(saved(), want);
}

// With scales 2 and 3, Unifont 8x16 becomes 16x32, while Terminus 12x24, the fourth face, becomes
// 36x72.
TEST_F(LookTest, SaveScalesSmallFacesByScreenScaleAndOthersByDeviceScale) {
  fontState().g_scale = 2;
  fontState().g_dev_scale = 3;
  std::string s = saved();
  EXPECT_NE(s.find(" U=Unifont 16x32 Z=Tamzen 16x30 F=Fixed 14x26 t=Terminus 36x72"), std::string::npos);
}

// Each case states both settings, so a key that touched the other one would be caught too.
TEST_F(LookTest, ConfigKeys) {
  struct Case {
    const char *key, *value;
    int underlay, dock;
  } cases[] = {{"dock_row", "-5", 1, 0},    {"dock_row", "1000", 1, 499}, {"dock_row", "abc", 1, 0},
               {"dock_row", "42", 1, 42},   {"tab_underlay", "0", 2, 0},  {"tab_underlay", "2", 2, 0},
               {"tab_underlay", "3", 1, 0}, {"tab_underlay", "20", 1, 0}, {"chrome_debug", "1", 1, 0},
               {"no_such_key", "1", 1, 0}};
  for (auto c : cases) {
    // Starts each case from the defaults, or a value set by the case before would remain.
    look_init();
    config_look(c.key, c.value);
    EXPECT_EQ(lookState().g_tab_underlay, c.underlay) << c.key << "=" << c.value;
    EXPECT_EQ(lookState().g_dock_row, c.dock) << c.key << "=" << c.value;
  }
}

// The steps build on each other: a refused value must leave what the step before it set.
TEST_F(LookTest, ThemeAndFontKeys) {
  config_look("theme", "x");
  EXPECT_EQ(lookState().g_scheme, &SCHEMES[4]);
  config_look("theme", "dracula");  // the first letter counts
  EXPECT_EQ(lookState().g_scheme, &SCHEMES[1]);
  EXPECT_EQ(lookState().g_look.background, 0x282A36u);
  // In embedded mode even a valid letter is ignored, so Dracula stays.
  fontState().g_embed = 1;
  config_look("theme", "n");
  EXPECT_EQ(lookState().g_scheme, &SCHEMES[1]);
  fontState().g_embed = 0;
  // An unknown letter must not end automatic sizing either.
  config_look("font", "?");
  EXPECT_EQ(fontState().g_font, &FONTS[31]);
  EXPECT_EQ(fontState().g_font_auto, 1);
  config_look("font", "t");
  EXPECT_EQ(fontState().g_font, &FONTS[3]);
  EXPECT_EQ(fontState().g_tfont, &FONTS[3]);
  EXPECT_EQ(fontState().g_font_auto, 0);
  config_look("font_auto", "1");
  EXPECT_EQ(fontState().g_font_auto, 1);
  config_look("font_auto", "yes");
  EXPECT_EQ(fontState().g_font_auto, 0);
}

// One dark and one light scheme, as the panel factor and the source of the strong color differ.
// Light panel red: 251 - 0.05 * 191 + 0.5 = 241.95, cut to 241 = 0xF1.
TEST_F(LookTest, DerivedChromeColours) {
  look_set(&SCHEMES[1]);
  EXPECT_EQ(lookState().g_look.panel, 0x343641u);
  EXPECT_EQ(lookState().g_look.panel_raised, 0x494B54u);
  EXPECT_EQ(lookState().g_look.dim, 0xBEBEBDu);
  EXPECT_EQ(lookState().g_look.outline, 0xA5A6A7u);
  EXPECT_EQ(lookState().g_look.faint, 0x909194u);
  EXPECT_EQ(lookState().g_look.strong, 0xFFFFFFu);
  look_set(&SCHEMES[10]);
  EXPECT_EQ(lookState().g_look.panel, 0xF1E8C0u);
  EXPECT_EQ(lookState().g_look.panel_raised, 0xDCD3B0u);
  EXPECT_EQ(lookState().g_look.dim, 0x716C5Fu);
  EXPECT_EQ(lookState().g_look.outline, 0x888270u);
  EXPECT_EQ(lookState().g_look.faint, 0x9C957Fu);
  EXPECT_EQ(lookState().g_look.strong, 0x3C3836u);  // light: the foreground
  EXPECT_EQ(lookState().PAL[9], 0x9D0006u);
}

TEST_F(LookTest, OwnSchemeHasFixedChromeOnlyForTheRowItself) {
  look_set(&SCHEMES[0]);
  EXPECT_EQ(lookState().g_look.panel, 0x1B1B1Bu);
  EXPECT_EQ(lookState().g_look.dim, 0x9A9A9Au);
  // Same colors at another address: the panel is blended, 12 + 0.06 * 192 + 0.5 = 24.02, so
  // 0x181818 instead of the fixed 0x1B1B1B.
  ColorScheme copy = SCHEMES[0];
  look_set(&copy);
  EXPECT_EQ(lookState().g_look.panel, mix(0x0C0C0C, 0xCCCCCC, 0.06f));
  EXPECT_NE(lookState().g_look.panel, 0x1B1B1Bu);
}

// Covers the scheme's part and both ends of the cube and of the gray ramp, where an index slip
// would show.
TEST_F(LookTest, Palette) {
  EXPECT_EQ(lookState().PAL[1], 0xCC241Du);
  EXPECT_EQ(lookState().PAL[16], 0x000000u);
  EXPECT_EQ(lookState().PAL[16 + 36 * 5 + 6 * 1 + 2], 0xFF5F87u);
  EXPECT_EQ(lookState().PAL[231], 0xFFFFFFu);
  EXPECT_EQ(lookState().PAL[232], 0x080808u);
  EXPECT_EQ(lookState().PAL[255], 0xEEEEEEu);
}

TEST_F(LookTest, EmbedLookIndexAndColours) {
  embed_look(21);
  EXPECT_EQ(lookState().g_look.background, EMBED_LOOK[1].background);
  EXPECT_EQ(lookState().g_scheme->dark, 1);
  embed_look(20);
  EXPECT_EQ(lookState().g_look.background, EMBED_LOOK[0].background);
  // The table row says 1; the 0 comes from the brightness of its background.
  EXPECT_EQ(lookState().g_scheme->dark, 0);
  EXPECT_EQ(lookState().g_look.panel, 0xE5E9F0u);
  EXPECT_EQ(lookState().g_look.dim, 0x545D70u);
  EXPECT_EQ(lookState().g_look.outline, 0x545D70u);
  embed_look(-3);
  EXPECT_EQ(lookState().g_look.background, EMBED_LOOK[1].background);
}

// Five looks give two notices: 0 to 1 turns dark and 11 to 10 turns light, while 1 to 3 and 3 to
// 11 stay dark.
TEST_F(LookTest, EmbedLookNoticesFollowDarkness) {
  std::vector<std::string> sent;
  lookHooks().g_scheme_notice = [&](const char* n) { sent.push_back(n); };
  embed_look(0);   // the first look: nothing to compare with
  embed_look(1);   // frost light to dark
  embed_look(3);   // dark to dark
  embed_look(11);  // paper dark
  embed_look(10);  // paper dark to light: a black background still counts as dark
  // The hook outlives this test but refers to the local list, so it is cleared before the ASSERT,
  // which may leave early.
  lookHooks().g_scheme_notice = nullptr;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "\033[?997;1n");
  EXPECT_EQ(sent[1], "\033[?997;2n");
}

}  // namespace
}  // namespace term
