// The termGrid screen model: writing, wide characters, scrolling, history, resize, text.
#include <gtest/gtest.h>

#include <string>

#include "screen/grid_check.h"
#include "screen/termgrid.h"

namespace vxm {
namespace {

std::string repeatText(char c, int n) { return std::string(size_t(n), c); }

TEST(TermGrid, SizeFallbackAndNoHistory) {
  termGrid g(0, -5, 0);
  EXPECT_EQ(g.cols, 80);
  EXPECT_EQ(g.rows, 24);
  for (int i = 0; i < 50; i++) g.write("line\r\n");
  EXPECT_EQ(g.pushed, 0);
  EXPECT_TRUE(g.hist.empty());
  termGrid wide(100000, 2, 0);
  EXPECT_EQ(wide.cols, 9999);
  wide.resize(5, 50000);
  EXPECT_EQ(wide.rows, 9999);
}

TEST(TermGrid, PendingWrapAndWrappedText) {
  termGrid g(80, 24, 100);
  g.write(repeatText('a', 80));
  EXPECT_EQ(g.cx, 79);
  EXPECT_TRUE(g.pend);
  g.write("b");
  EXPECT_EQ(g.cy, 1);
  EXPECT_EQ(g.cx, 1);
  EXPECT_EQ(g.main[0].wrapped, 80);
  EXPECT_EQ(g.main[1].c[0].ch, 'b');
  EXPECT_EQ(g.text(), gridcheck::cat({repeatText('a', 80), "b"}));
}

TEST(TermGrid, WideCharacterAtTheEdge) {
  termGrid g(10, 3, 0);
  g.write("abcdefghi\xE4\xB8\xAD");  // U+4E2D in the last column, auto-wrap on
  EXPECT_EQ(g.main[0].c[9].ch, 0x20);
  EXPECT_EQ(g.main[0].c[9].fl, flPad);
  EXPECT_EQ(g.main[0].rlen, 10);
  EXPECT_EQ(g.main[0].wrapped, 10);
  EXPECT_EQ(g.main[1].c[0].ch, 0x4E2D);
  EXPECT_EQ(g.main[1].c[0].fl, flWide);
  EXPECT_EQ(g.main[1].c[1].fl, flCont);
  EXPECT_EQ(g.text(), "abcdefghi\xE4\xB8\xAD");

  termGrid h(10, 3, 0);
  h.write("\x1b[?7l\x1b[1;10H\xE4\xB8\xAD");
  EXPECT_EQ(h.main[0].c[9].ch, 0x4E2D);
  EXPECT_EQ(h.main[0].c[9].fl, flWide);
  EXPECT_EQ(h.cx, 9);
  EXPECT_FALSE(h.pend);
  EXPECT_EQ(h.cy, 0);
}

TEST(TermGrid, NarrowOverWideHalves) {
  termGrid g(10, 2, 0);
  g.write("\xE4\xB8\xAD\rx");  // over the left half
  EXPECT_EQ(g.main[0].c[0].ch, 'x');
  EXPECT_EQ(g.main[0].c[1].ch, 0x20);
  EXPECT_EQ(g.main[0].c[1].fl, 0);
  g.write("\r\xE4\xB8\xAD\x1b[2Gy");  // over the right half
  EXPECT_EQ(g.main[0].c[0].ch, 0x20);
  EXPECT_EQ(g.main[0].c[0].fl, 0);
  EXPECT_EQ(g.main[0].c[1].ch, 'y');
}

TEST(TermGrid, WideOverWideHalves) {
  // A wide character written over either half of another one clears both of its halves.
  struct {
    const char* in;
    const char* text;
  } cases[] = {
      {"x\xE4\xB8\xAD\xE6\x96\x87\r\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // over left halves
      {"\xE4\xB8\xAD\xE6\x96\x87\x1b[2G\xE5\xAD\x97", " \xE5\xAD\x97"},                     // over a right half
      {"a\xE4\xB8\xAD\r\xE6\x96\x87", "\xE6\x96\x87"},
  };
  for (auto& c : cases) {
    termGrid g(10, 2, 0);
    g.write(c.in);
    EXPECT_EQ(g.text(), c.text) << c.in;
    EXPECT_EQ(gridcheck::invariants(g), "");
    // No half is left without its other half.
    const gRow& r = g.main[0];
    for (int x = 0; x < g.cols; x++) {
      const uint8_t fl = r.c[size_t(x)].fl;
      const bool paired = (fl & flWide)   ? x + 1 < g.cols && (r.c[size_t(x + 1)].fl & flCont)
                          : (fl & flCont) ? x > 0 && (r.c[size_t(x - 1)].fl & flWide)
                                          : true;
      EXPECT_TRUE(paired) << c.in << " column " << x;
    }
    termGrid b(10, 2, 0);
    b.write(g.snapshot(-1));
    EXPECT_EQ(b.text(), c.text) << c.in;
  }
}

TEST(TermGrid, CombiningMarksStayWithTheirCharacter) {
  const std::string acute = "\xCC\x81", diaeresis = "\xCC\x88";
  const std::string flood = "e" + [&] {
    std::string m;
    for (int i = 0; i < 40; i++) m += acute;
    return m;
  }();
  std::string kept = "e";
  for (int i = 0; i < 16; i++) kept += acute;  // 32 bytes of marks
  struct {
    std::string in;
    std::string text;
    int cx;
  } cases[] = {
      {"e" + acute + " a" + diaeresis, "e" + acute + " a" + diaeresis, 3},
      {"\xE0\xB8\x81\xE0\xB8\xB1\xE0\xB8\x81", "\xE0\xB8\x81\xE0\xB8\xB1\xE0\xB8\x81", 2},  // Thai, U+0E31
      {"1\xE2\x83\x9Dx", "1\xE2\x83\x9Dx", 2},                                              // enclosing U+20DD
      {"\xE2\x9D\xA4\xEF\xB8\x8F!", "\xE2\x9D\xA4\xEF\xB8\x8F!", 2},                        // U+2764 U+FE0F
      {"\xE4\xB8\xAD" + acute + "x", "\xE4\xB8\xAD" + acute + "x", 3},                      // over a wide character
      {"abc\xE4\xB8\xAD" + acute, "abc\xE4\xB8\xAD" + acute, 4},                            // wide, pending wrap
      {"abcde" + acute, "abcde" + acute, 4},                                                // under the pending wrap
      {"abcde" + acute + "f", "abcde" + acute + "f", 1},
      {"\x1b[?7labcdefg" + acute, "abcdg" + acute, 4},     // the cursor held in the last column
      {"ab\r" + acute, "ab", 0},                           // nothing before the cursor: lost
      {"ae" + acute + "\x1b[2Gx", "ax", 2},                // written over
      {"ae" + acute + "\x1b[1G\x1b[@", " ae" + acute, 0},  // moved with its cell
      {"ae" + acute + "\x1b[1G\x1b[P", "e" + acute, 0},
      {"a\xE4\xB8\xAD" + acute + "\x1b[3Gx", "a x", 3},  // a wide character cut in half loses them
      {"\x1b[3G" + acute, "  " + acute, 2},              // over a blank: kept, and written
      {flood, kept, 1},
      {"e\xE2\x80\x8Bz", "ez", 2},  // a zero-width space takes no cell and joins nothing
  };
  for (auto& c : cases) {
    termGrid g(5, 3, 10);
    g.write(c.in);
    EXPECT_EQ(g.text(), c.text) << c.in;
    EXPECT_EQ(g.cx, c.cx) << c.in;
    EXPECT_EQ(gridcheck::invariants(g), "") << c.in;
  }
  // Many overwritten marks on one row do not pile up.
  termGrid g(5, 2, 0);
  for (int i = 0; i < 1000; i++) g.write("\ra" + acute + "b" + diaeresis);
  EXPECT_EQ(g.text(), "a" + acute + "b" + diaeresis);
  EXPECT_LE(g.main[0].marks.size(), 10u);
  static_assert(sizeof(gCell) == 16);
}

TEST(TermGrid, WideTable) {
  struct {
    int32_t r;
    bool wide;
  } cases[] = {{'a', false},    {0x1100, true},   {0x1160, false}, {0x231A, true},  {0x231C, false},  {0x2B55, true},
               {0x2B56, false}, {0x2E80, true},   {0x303F, false}, {0xA4CF, true},  {0xA4D0, false},  {0xAC00, true},
               {0xD7A4, false}, {0xFF01, true},   {0xFF61, false}, {0x1F600, true}, {0x1F321, false}, {0x1FAFF, true},
               {0x20000, true}, {0x3FFFE, false}, {0x26A1, true},  {0x26A2, false}, {0x16FE0, true},  {0x1B2FF, true}};
  for (auto& c : cases) EXPECT_EQ(gIsWide(c.r), c.wide) << std::hex << c.r;
}

TEST(TermGrid, ScrollingAndHistory) {
  termGrid g(20, 5, 100);
  for (int i = 0; i < 5; i++) g.write("row\r\n");
  EXPECT_EQ(g.pushed, 1);
  ASSERT_EQ(g.hist.size(), 1u);
  EXPECT_EQ(g.hist[0].bytes(), "row");
  // A region below row 0 keeps the history as it is; so does the alternate screen.
  g.write("\x1b[2;5r\x1b[5;1H\n\n");
  EXPECT_EQ(g.pushed, 1);
  g.write("\x1b[r\x1b[?1049h\x1b[24;1H\n\n\n\n\n\n");
  EXPECT_EQ(g.pushed, 1);
}

TEST(TermGrid, HistoryTrim) {
  termGrid g(10, 2, 5000);
  g.write("\x1b[2;1H");
  std::string s;
  for (int i = 0; i < 5714; i++) s += "x\n";
  g.write(s);
  EXPECT_EQ(g.pushed, 5714);
  EXPECT_EQ(g.hist.size(), 5714u);
  g.write("\n");
  EXPECT_EQ(g.pushed, 5715);
  EXPECT_EQ(g.hist.size(), 5000u);
}

TEST(TermGrid, HistoryRingFollowsTheTrimRule) {
  // The history against a plain list kept by the rule: append, and once the length exceeds
  // the limit by more than an eighth keep the newest `limit` lines. Clears and long scrolls
  // come in between, so the ring wraps at every offset.
  for (int limit : {1, 7, 50}) {
    termGrid g(12, 3, limit);
    std::vector<std::string> model;
    auto push = [&](const std::string& line) {
      model.push_back(line);
      const int64_t l = int64_t(model.size());
      if (l - limit > l / 8) model.erase(model.begin(), model.end() - limit);
    };
    std::vector<std::string> shown(3);  // the screen's rows, top first
    g.write("\x1b[3;1H");
    for (int i = 0; i < 700; i++) {
      const std::string line = "l" + std::to_string(i);
      g.write(line + "\r\n");
      shown[2] = line;
      push(shown[0]);
      shown = {shown[1], shown[2], ""};
      if (i % 97 == 96) {
        g.write("\x1b[3J");  // the screen is erased too
        model.clear();
        shown = {"", "", ""};
      }
      if (i % 41 == 40) {
        g.write("\x1b[5S\x1b[3;1H");  // the three rows, then two blank ones
        for (int k = 0; k < 5; k++) push(k < 3 ? shown[size_t(k)] : "");
        shown = {"", "", ""};
      }
      ASSERT_EQ(g.hist.size(), model.size()) << limit << " " << i;
      for (size_t k = 0; k < model.size(); k++) ASSERT_EQ(g.hist[k].bytes(), model[k]) << limit << " " << i << " " << k;
    }
  }
}

TEST(TermGrid, HugeScrollMatchesOneByOne) {
  // A huge count does the same as the same number of single scrolls, in bounded time.
  for (int hist : {0, 1, 7, 50}) {
    termGrid a(8, 4, hist), b(8, 4, hist);
    const std::string setup = "one\r\ntwo\r\n\x1b[44mthree";
    a.write(setup);
    b.write(setup);
    a.write("\x1b[123S");
    for (int i = 0; i < 123; i++) b.write("\x1b[S");
    EXPECT_EQ(a.pushed, b.pushed);
    ASSERT_EQ(a.hist.size(), b.hist.size()) << hist;
    for (size_t i = 0; i < a.hist.size(); i++) EXPECT_EQ(a.hist[i].bytes(), b.hist[i].bytes());
    EXPECT_EQ(a.snapshot(-1), b.snapshot(-1));
  }
  termGrid g(80, 24, 5000);
  g.write("\x1b[1048576S\x1b[1048576T\x1b[1048576L\x1b[1048576M\x1b[1048576@\x1b[1048576P");
  EXPECT_EQ(g.pushed, 1048576);
  EXPECT_EQ(g.hist.size(), 5000u + (1048576 - 5715) % 715);
}

TEST(TermGrid, ShrinkRows) {
  auto filled = [](int cursorRow, bool writeRow22) {
    termGrid g(10, 24, 100);
    for (int y = 0; y < 20; y++) g.write("\x1b[" + std::to_string(y + 1) + ";1Hr" + std::to_string(y));
    if (writeRow22) g.write("\x1b[23;1Hr22");
    g.write("\x1b[" + std::to_string(cursorRow + 1) + ";1H");
    return g;
  };
  termGrid a = filled(23, false);
  a.resize(10, 20);
  EXPECT_EQ(a.pushed, 4);
  EXPECT_EQ(a.hist[0].bytes(), "r0");
  EXPECT_EQ(a.cy, 19);
  termGrid b = filled(3, false);
  b.resize(10, 20);
  EXPECT_EQ(b.pushed, 0);
  EXPECT_EQ(b.cy, 3);
  termGrid c = filled(3, true);
  c.resize(10, 20);
  EXPECT_EQ(c.pushed, 3);
  EXPECT_EQ(c.main[19].c[0].ch, 'r');
  EXPECT_EQ(c.main[19].c[2].ch, '2');
  // The cursor stays on the line it was on: row 3 moved up to row 0.
  EXPECT_EQ(c.cy, 0);
  EXPECT_EQ(c.main[0].c[1].ch, '3');
}

TEST(TermGrid, ResizeOnTheAlternateScreen) {
  // The main screen keeps its rows by its own cursor, saved on the way in, not by where the
  // full-screen program left the shared one.
  termGrid g(80, 24, 100);
  g.write("line1\r\nline2\r\nprompt$ \x1b[?1049h\x1b[24;1Hfull screen");
  g.resize(80, 20);
  EXPECT_EQ(g.pushed, 0);
  EXPECT_EQ(g.cy, 19);
  termGrid b(80, 20, 100);
  b.write(g.snapshot(-1));
  EXPECT_EQ(gridcheck::sameState(g, b), "");
  g.write("\x1b[?1049l");
  EXPECT_EQ(g.text(), "line1\nline2\nprompt$");
  EXPECT_EQ(g.cx, 8);
  EXPECT_EQ(g.cy, 2);

  // A main cursor below the new height: the top rows go to the history and the saved cursor
  // moves up with its line.
  termGrid h(80, 24, 100);
  for (int i = 0; i < 22; i++) h.write("l" + std::to_string(i) + "\r\n");
  h.write("$ \x1b[?1049h\x1b[1;1H");
  h.resize(60, 20);
  EXPECT_EQ(h.pushed, 4);  // the cursor was on row 22 of 24
  EXPECT_EQ(h.hist[0].bytes(), "l0");
  EXPECT_EQ(h.cy, 0);
  h.write("\x1b[?1049l");
  EXPECT_EQ(h.cy, 18);
  EXPECT_EQ(h.cx, 2);
  EXPECT_EQ(h.main[18].c[0].ch, '$');
}

TEST(TermGrid, NarrowKeepsCells) {
  termGrid g(80, 4, 0);
  g.write(repeatText('q', 70));
  g.resize(40, 4);
  EXPECT_EQ(g.main[0].c.size(), 80u);
  EXPECT_EQ(g.text(), repeatText('q', 70));
  EXPECT_EQ(g.cx, 39);
}

// The screen as a snapshot rebuilds it and as a viewer of its frames shows it.
void expectRebuilt(const termGrid& g, const std::string& where) {
  termGrid b(g.cols, g.rows, g.maxHist);
  b.write(g.snapshot(-1));
  EXPECT_EQ(gridcheck::sameState(g, b), "") << where;
  termGrid viewer(g.cols, g.rows, 0);
  const gFrame f = g.frame();
  viewer.write(frameDiff(nullptr, f));
  EXPECT_EQ(gridcheck::sameFrame(f, viewer.frame()), "") << where;
}

TEST(TermGrid, CellsPastANarrowedEdgeStayGone) {
  termGrid g(80, 24, 100);
  g.write("\x1b[24;1H" + repeatText('X', 80));
  g.resize(70, 24);
  g.write("\x1b[H\x1b[2Jtop");
  EXPECT_EQ(g.text(), "top");
  expectRebuilt(g, "2J");
  termGrid b(70, 24, 100);
  b.write(g.snapshot(-1));
  EXPECT_EQ(b.text(), "top");
  termGrid viewer(70, 24, 0);
  viewer.write(frameDiff(nullptr, g.frame()));
  EXPECT_EQ(viewer.text(), "top");

  // Erases that reach the end of the row and deletes see the row as wide as the screen.
  std::string digits;
  for (int i = 0; i < 80; i++) digits.push_back(char('0' + i % 10));
  struct {
    const char* op;
    std::string text;
  } cases[] = {
      {"\x1b[1;61H\x1b[K", digits.substr(0, 60)},
      {"\x1b[1;61H\x1b[J", digits.substr(0, 60)},
      {"\x1b[1;1H\x1b[2K", ""},
      {"\x1b[2;1H\x1b[1J", ""},
      {"\x1b[1;1H\x1b[5P", digits.substr(5, 65)},
      {"\x1b[1;1H\x1b[44m\x1b[K\x1b[m", ""},
  };
  for (auto& c : cases) {
    for (bool wrapped : {false, true}) {
      termGrid h(80, 4, 100);
      h.write(digits);
      if (wrapped) h.write("more");
      h.resize(70, 4);
      h.write(c.op);
      if (!wrapped) {
        EXPECT_EQ(h.text(), c.text) << c.op;
      }
      EXPECT_EQ(gridcheck::invariants(h), "");
      expectRebuilt(h, c.op);
      // Written wider again, the row shows nothing of what was cut.
      h.resize(80, 4);
      EXPECT_EQ(h.main[0].c[75].ch, 0x20) << c.op;
      expectRebuilt(h, c.op);
    }
  }
}

TEST(TermGrid, VersionCounts) {
  termGrid g(80, 24, 0);
  g.write("");
  g.resize(80, 24);
  g.resize(0, 5);
  EXPECT_EQ(g.ver, 0u);
  g.write("x");
  g.resize(81, 24);
  EXPECT_EQ(g.ver, 2u);
}

TEST(TermGrid, TextLayout) {
  termGrid g(20, 5, 0);
  g.write("\x1b[3;1Hthird  ");
  EXPECT_EQ(g.text(), "\n\nthird");
  termGrid n(20, 2, 0);
  // clang-format off
  n.write("a\xC2\xA0" "b");
  // clang-format on
  EXPECT_EQ(n.text(), "a b");
}

TEST(TermGrid, FullResetKeepsHistoryAndTitle) {
  termGrid g(10, 2, 10);
  g.write("\x1b]2;t\x07\x1b[31ma\r\nb\r\nc\x1b[?25l\x1b[3;5r");
  // clang-format off
  g.write("\x1b" "c");
  // clang-format on
  EXPECT_EQ(g.pushed, 1);
  EXPECT_EQ(g.title, "t");
  EXPECT_EQ(g.fg, -1);
  EXPECT_TRUE(g.cursorOn);
  EXPECT_EQ(g.text(), "");
  EXPECT_EQ(g.cx, 0);
}

}  // namespace
}  // namespace vxm
