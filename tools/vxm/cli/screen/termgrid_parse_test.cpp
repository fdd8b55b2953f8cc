// The termGrid interpreter: decoding, the state machine, controls, sequences, modes, SGR, OSC.
#include <gtest/gtest.h>

#include <string>

#include "screen/grid_check.h"
#include "screen/termgrid.h"

namespace vxm {
namespace {

TEST(TermGridParse, UTF8CarryAndIllFormed) {
  termGrid g(10, 2, 0);
  g.write("\xE4\xB8");
  EXPECT_EQ(g.carry, "\xE4\xB8");
  EXPECT_EQ(g.text(), "");
  g.write("\xAD");
  EXPECT_TRUE(g.carry.empty());
  EXPECT_EQ(g.main[0].c[0].ch, 0x4E2D);

  termGrid h(10, 2, 0);
  h.write("\xE2\x28\xA1");
  EXPECT_EQ(h.main[0].c[0].ch, 0xFFFD);
  EXPECT_EQ(h.main[0].c[1].ch, '(');
  EXPECT_EQ(h.main[0].c[2].ch, 0xFFFD);
  // A byte that cannot start a sequence is not carried, even at the end.
  termGrid k(10, 2, 0);
  k.write("\xED\xA0");  // a surrogate's prefix is ill formed
  EXPECT_TRUE(k.carry.empty());
  EXPECT_EQ(k.text(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TermGridParse, Renditions) {
  struct {
    const char* in;
    int32_t fg, bg;
    uint8_t at;
  } cases[] = {
      {"\x1b[38;5;300m", 44, -1, 0},
      {"\x1b[38;5m", 255, -1, 0},
      {"\x1b[38;2;;10;20m", 0x1FF0A14, -1, 0},
      {"\x1b[31m\x1b[38:2:1:2:3m", -1, -1, 0},
      {"\x1b[1;2;3;4;7;22m", -1, -1, atItalic | atUnderline | atInverse},
      {"\x1b[93;104m", 11, 12, 0},
      {"\x1b[44;49;35m", 5, -1, 0},
      {"\x1b[48;2;1;2;3;4m", -1, 0x1010203, atUnderline},
      {"\x1b[1m\x1b[m", -1, -1, 0},
      {"\x1b[31;;1m", -1, -1, atBold},
      {"\x1b[38;9;1m", -1, -1, atBold},
      // An underline colour's numbers are not renditions; 4:0 is no underline.
      {"\x1b[58;5;1m", -1, -1, 0},
      {"\x1b[58;2;1;2;3;3m", -1, -1, atItalic},
      {"\x1b[4m\x1b[4:0m", -1, -1, 0},
      {"\x1b[4m\x1b[1;4:m", -1, -1, atBold},
      {"\x1b[4:3m", -1, -1, atUnderline},
      {"\x1b[4:01m", -1, -1, atUnderline},
      // A colour in one colon field takes nothing after the next ";".
      {"\x1b[58:5:1;1m", -1, -1, atBold},
      {"\x1b[58:2::255:0:0;4:3m", -1, -1, atUnderline},
      {"\x1b[31m\x1b[38:2::1:2:3;5;7m", -1, -1, atInverse},
      {"\x1b[44m\x1b[48:5:3;2;1;2;3;4m", -1, -1, atBold | atFaint | atItalic | atUnderline},
  };
  for (auto& c : cases) {
    termGrid g(10, 2, 0);
    g.write(c.in);
    EXPECT_EQ(g.fg, c.fg) << c.in + 1;
    EXPECT_EQ(g.bg, c.bg) << c.in + 1;
    EXPECT_EQ(g.at, c.at) << c.in + 1;
  }
  termGrid g(10, 2, 0);
  g.write("\x1b[31mx\x1b[0m");
  EXPECT_EQ(g.main[0].c[0].fg, 1);
  EXPECT_EQ(g.fg, -1);
}

TEST(TermGridParse, Modes) {
  termGrid g(80, 24, 0);
  g.write("\x1b[?25l");
  EXPECT_FALSE(g.cursorOn);
  g.write("\x1b[1;80Hx");
  ASSERT_TRUE(g.pend);
  g.write("\x1b[25l");  // no marker: not a mode, but the pending wrap ends
  EXPECT_FALSE(g.cursorOn);
  EXPECT_FALSE(g.pend);
  g.write("\x1b[?1000h\x1b[?1002l");
  EXPECT_EQ(g.mouse, 0);
  g.write("\x1b[?1;7;2004;1006;1015;1004;2026h\x1b[?1007l\x1b[?1003h");
  EXPECT_TRUE(g.appCursor && g.awm && g.paste && g.sgr && g.urxvt && g.focus && g.sync);
  EXPECT_FALSE(g.altScroll);
  EXPECT_EQ(g.mouse, 1003);
  g.write("\x1b[>1h\x1b[?1l");  // only the "?" marker sets modes
  EXPECT_FALSE(g.appCursor);
}

TEST(TermGridParse, AlternateScreen) {
  termGrid g(80, 24, 0);
  g.write("main text\x1b[4;6H");
  g.write("\x1b[?1049h");
  EXPECT_TRUE(g.alt);
  EXPECT_EQ(g.text(), "");
  EXPECT_EQ(g.saved[0].cx, 5);
  EXPECT_EQ(g.saved[0].cy, 3);
  g.write("alt\x1b[10;10H");
  g.write("\x1b[?1049l");
  EXPECT_FALSE(g.alt);
  EXPECT_EQ(g.text(), "main text");
  EXPECT_EQ(g.cx, 5);
  EXPECT_EQ(g.cy, 3);
}

TEST(TermGridParse, ScrollRegion) {
  termGrid g(80, 24, 0);
  g.write("\x1b[3;3H\x1b[5;3r");
  EXPECT_EQ(g.top, 0);
  EXPECT_EQ(g.bot, 23);
  EXPECT_EQ(g.cy, 2);
  g.write("\x1b[3;24r");
  EXPECT_EQ(g.top, 2);
  EXPECT_EQ(g.bot, 23);
  EXPECT_EQ(g.cy, 0);
  g.write("\x1b[3;25r");
  EXPECT_EQ(g.top, 2);
}

TEST(TermGridParse, InterruptedSequences) {
  termGrid g(80, 2, 0);
  g.write("\x1b[1;2\x1b[31m");
  EXPECT_EQ(g.text(), "[31m");
  EXPECT_EQ(g.fg, -1);

  termGrid d(80, 2, 0);
  // clang-format off
  d.write("\x1bPqdata\x1b\\a\x1bPmore\x07" "b\x1b(Bc");
  // clang-format on
  EXPECT_EQ(d.text(), "abc");
}

TEST(TermGridParse, DecLineDrawing) {
  struct {
    const char* in;
    const char* text;
  } cases[] = {
      {"\x1b(0lqqk\x1b(B lqk", "\u250C\u2500\u2500\u2510 lqk"},
      {"\x1b(0x\x1b[31mx\x1b[0mmj\x1b(Bx", "\u2502\u2502\u2514\u2518x"},
      {"\x1b(0`afgjklmnopqrstuvwxyz{|}~",
       "\u25C6\u2592\u00B0\u00B1\u2518\u2510\u250C\u2514\u253C\u23BA\u23BB"
       "\u2500\u23BC\u23BD\u251C\u2524\u2534\u252C\u2502\u2264\u2265\u03C0"
       "\u2260\u00A3\u00B7"},
      {"\x1b(0ABC 123\x1b(B", "ABC 123"},  // only _ to ~ change
      {"\x1b)0\x1b(Aq\x1b(0q\x1b"
       "cq",
       "q"},  // G1 is not G0; another G0 set and the reset draw letters
      {"\x1b(0q\x1b[3b", "\u2500\u2500\u2500\u2500"},
  };
  for (auto& c : cases) {
    termGrid g(40, 2, 0);
    g.write(c.in);
    EXPECT_EQ(g.text(), c.text) << c.in;
  }
  // A snapshot taken inside a box leaves the receiving terminal in the line-drawing set, and a
  // frame, drawn from cells, does not.
  termGrid g(20, 3, 0);
  g.write("\x1b(0lqk\r\nx");
  termGrid b(20, 3, 0);
  b.write(g.snapshot(-1));
  EXPECT_EQ(gridcheck::sameState(g, b), "");
  g.write("q");
  b.write("q");
  EXPECT_EQ(b.text(), g.text());
  EXPECT_EQ(b.text(), "\u250C\u2500\u2510\n\u2502\u2500");
  termGrid viewer(20, 3, 0);
  const gFrame f = g.frame();
  viewer.write(frameDiff(nullptr, f));
  EXPECT_FALSE(viewer.g0Graphics);
  EXPECT_EQ(viewer.text(), g.text());
}

TEST(TermGridParse, Titles) {
  termGrid g(80, 2, 0);
  g.write("\x1b]0;name\x1b\\");
  EXPECT_EQ(g.title, "name");
  g.write("\x1b]52;c;data\x07\x1b]1;icon\x07");
  EXPECT_EQ(g.title, "name");
  g.write("\x1b]2;\x07");
  EXPECT_EQ(g.title, "");
  const std::string x4093(4093, 'x');
  std::string longTitle = gridcheck::cat({"\x1b]2;", x4093, "\xE4\xB8\xAD", "yyy\x07"});
  g.write(longTitle);
  EXPECT_EQ(g.title, gridcheck::cat({x4093, "\xE4\xB8\xAD"}));
  // Controls never reach the stored title: re-emitting it cannot leave the OSC.
  // clang-format off
  g.write("\x1b]2;a\nb\r\xC2\x9B" "d\x7F\x07");
  // clang-format on
  EXPECT_EQ(g.title, "abd");
}

TEST(TermGridParse, EscapesAndControls) {
  termGrid g(80, 3, 0);
  // clang-format off
  g.write(gridcheck::cat({std::string(80, 'a'), "\x1b" "Eb"}));
  // clang-format on
  EXPECT_EQ(g.main[0].wrapped, 0);
  EXPECT_EQ(g.main[1].c[0].ch, 'b');
  g.write("\r\t\tx\x08\x08y");
  EXPECT_EQ(g.main[1].c[16].ch, 'x');
  EXPECT_EQ(g.main[1].c[15].ch, 'y');
  // clang-format off
  g.write("\x1b[1;5H\x1b" "7\x1b[31m\x1b[3;9H\x1b" "8");
  // clang-format on
  EXPECT_EQ(g.cx, 4);
  EXPECT_EQ(g.cy, 0);
  EXPECT_EQ(g.fg, -1);
  g.write("\x1bM");  // reverse index at the top scrolls down
  EXPECT_EQ(g.main[0].rlen, 0);
  EXPECT_EQ(g.main[1].c[0].ch, 'a');
}

TEST(TermGridParse, EraseAndEdit) {
  termGrid g(10, 3, 10);
  g.write("line0\r\nline1\r\nline2");
  g.write("\x1b[H\x1b[M");  // delete line at row 0: no history
  EXPECT_EQ(g.pushed, 0);
  EXPECT_EQ(g.text(), "line1\nline2");
  g.write("\r\n\r\n\r\n");
  ASSERT_GT(g.pushed, 0);
  const int64_t pushed = g.pushed;
  g.write("\x1b[3J");
  EXPECT_TRUE(g.hist.empty());
  EXPECT_EQ(g.pushed, pushed);

  termGrid w(10, 3, 0);
  w.write(std::string(12, 'w'));
  w.write("\x1b[1;3H\x1b[1K");
  EXPECT_EQ(w.main[0].wrapped, 10);
  w.write("\x1b[K");
  EXPECT_EQ(w.main[0].wrapped, 0);

  termGrid c(10, 3, 0);
  c.write("x\x1b[2;1H\x1b[44m\x1b[2J");
  EXPECT_EQ(c.main[0].rlen, 10);
  EXPECT_EQ(c.main[1].rlen, 0);
  EXPECT_EQ(c.main[2].c[9].bg, 4);

  termGrid e(10, 1, 0);
  e.write("abcdef\x1b[1;2H\x1b[2@");
  EXPECT_EQ(e.text(), "a  bcdef");
  e.write("\x1b[3P");
  EXPECT_EQ(e.text(), "acdef");
  e.write("\x1b[2X");
  EXPECT_EQ(e.text(), "a  ef");
  // Inserting or deleting near the end of the written part keeps the moved characters.
  termGrid f(10, 1, 0);
  f.write("abcdef\x1b[1;5H\x1b[2@");
  EXPECT_EQ(f.text(), "abcd  ef");
  EXPECT_EQ(f.main[0].rlen, 8);
  f.write("\x1b[1;2H\x1b[3P");
  EXPECT_EQ(f.text(), "a  ef");
  EXPECT_EQ(f.main[0].rlen, 5);
}

TEST(TermGridParse, QueriesDoNothing) {
  termGrid g(80, 2, 0);
  g.write(std::string(80, 'a'));
  g.write("\x1b[6n");
  EXPECT_TRUE(g.pend);
  g.write("\x1b[c");
  EXPECT_FALSE(g.pend);
}

TEST(TermGridParse, LinuxExtensions) {
  termGrid g(20, 3, 0);
  g.write("ab\x1b[3b|");
  EXPECT_EQ(g.text(), "abbbb|");
  g.write("\r\n12345\x1b[1;2H\x1b[4hXY\x1b[4lZ");
  EXPECT_EQ(g.text(), "aXYZbbb|\n12345");
  EXPECT_FALSE(g.insert);
  g.write("\x1b[2;12H\x1b[Z");
  EXPECT_EQ(g.cx, 8);
  g.write("\x1b[2Z");
  EXPECT_EQ(g.cx, 0);
  // REP across the last column wraps like the characters it stands for.
  termGrid r(5, 2, 0);
  r.write("-\x1b[6b");
  EXPECT_EQ(r.text(), "-------");
  EXPECT_EQ(r.main[0].wrapped, 5);
}

TEST(TermGridParse, DeleteCharactersKeepTheText) {
  // Deleting at or past the end of the written part leaves it whole.
  struct {
    const char* in;
    const char* text;
    int rlen;
  } cases[] = {
      {"abcd\x1b[1;15H\x1b[6P", "abcd", 4},
      {"abcd\x1b[1;5H\x1b[P", "abcd", 4},
      {"abcdef\x1b[1;3H\x1b[2P", "abef", 4},
      {"abcdef\x1b[1;5H\x1b[9P", "abcd", 4},
      {"abcd\x1b[1;3H\x1b[44m\x1b[P\x1b[m", "abd", 20},  // the coloured cells that come in are written
  };
  for (auto& c : cases) {
    termGrid g(20, 3, 0);
    g.write(c.in);
    EXPECT_EQ(g.text(), c.text) << c.in;
    EXPECT_EQ(g.main[0].rlen, c.rlen) << c.in;
  }
  // A delete from either half of a wide character takes the whole character.
  for (const char* in : {"a\xe4\xb8\xad"
                         "b\x1b[1;2H\x1b[P",
                         "a\xe4\xb8\xad"
                         "b\x1b[1;3H\x1b[P"}) {
    termGrid g(20, 3, 0);
    g.write(in);
    EXPECT_EQ(g.text(), "a b") << in;
    for (int x = 0; x < 4; x++) EXPECT_EQ(g.main[0].c[size_t(x)].fl, 0) << in << " cell " << x;
  }
}

TEST(TermGridParse, CursorRulesOfTheTerminal) {
  // Per-screen saved cursors, tab stops, origin mode, the column after inserting and
  // deleting lines, and a tab under a pending wrap, on a 20 x 6 screen.
  const std::string xs(20, 'x');
  // clang-format off
  struct {
    std::string in;
    std::string text;
    int cx, cy;
  } cases[] = {
      // A program that saves and restores on the alternate screen does not move the prompt.
      {"\x1b[3;1Hmain\x1b[?1049h\x1b[5;1H\x1b" "7\x1b" "8\x1b[?1049lX", "\n\nmainX", 5, 2},
      {"\x1b[2;3H\x1b" "7\x1b[?1049h\x1b[4;4H\x1b" "7\x1b[?1049l\x1b" "8X", "\n  X", 3, 1},
      {"\x1b[2;3H\x1b[?1049h\x1b[4;4H\x1b[?1048h\x1b[1;1H\x1b[?1048lY", "\n\n\n   Y", 4, 3},
      {"abc\x1b[31m\x1b" "8X", "Xbc", 1, 0},  // nothing saved: home
      // Tab stops.
      {"\x1b[1;5H\x1bH\r\tX", "    X", 5, 0},
      {"\x1b[3g\tX", std::string(19, ' ') + "X", 19, 0},
      {"\x1b[1;9H\x1b[g\r\tX", std::string(16, ' ') + "X", 17, 0},
      {"\x1b[1;11H\x1bH\x1b[1;12H\x1b[ZX", std::string(10, ' ') + "X", 11, 0},
      {"\x1b[2IX", std::string(16, ' ') + "X", 17, 0},
      {xs + "\tY", xs + "Y", 1, 1},
      // Origin mode.
      {"\x1b[3;5r\x1b[?6h\x1b[1;1HX", "\n\nX", 1, 2},
      {"\x1b[3;5r\x1b[?6h\x1b[9;1HX", "\n\n\n\nX", 1, 4},
      {"\x1b[3;5r\x1b[?6h\x1b[2dX", "\n\n\nX", 1, 3},
      {"\x1b[?6h\x1b[3;5rX", "\n\nX", 1, 2},
      {"\x1b[3;5r\x1b[?6h\x1b" "7\x1b[?6l\x1b" "8\x1b[1;1HX", "\n\nX", 1, 2},
      {"\x1b[3;5r\x1b[?6h\x1b[?6l\x1b[2;2HX", "\n X", 2, 1},
      // Inserting and deleting lines returns to the first column.
      {"abc\x1b[1;3H\x1b[LX", "X\nabc", 1, 0},
      {"abc\r\ndef\x1b[1;3H\x1b[MX", "Xef", 1, 0},
  };
  // clang-format on
  for (auto& c : cases) {
    termGrid g(20, 6, 0);
    g.write(c.in);
    EXPECT_EQ(g.text(), c.text) << gridcheck::cat({"in ", c.in});
    EXPECT_EQ(g.cx, c.cx) << c.in;
    EXPECT_EQ(g.cy, c.cy) << c.in;
    EXPECT_EQ(gridcheck::invariants(g), "") << c.in;
  }
  // A restore without a save also gives the default pen; a full reset forgets the stops.
  termGrid g(20, 6, 0);
  g.write("\x1b[31m\x1b[u");
  EXPECT_EQ(g.fg, -1);
  g.write(
      "\x1b[3g\x1b"
      "c\tX");
  EXPECT_EQ(g.cx, 9);
  // Widening gives the new columns the usual stops and keeps the program's own.
  termGrid w(10, 2, 0);
  w.write("\x1b[3g\x1b[1;3H\x1bH");
  w.resize(30, 2);
  w.write("\r\tA\tB\tC");
  EXPECT_EQ(w.text(), "  A             B       C");
}

TEST(TermGridParse, HugeRepeatMatchesOneByOne) {
  // A repeat settles into a cycle and is cut short; the state equals the one written out.
  const char* setups[] = {
      "x",       "\x1b[44m\xE4\xB8\xAD", "\x1b[2;3r\x1b[3;1Hq", "\x1b[1;2r\x1b[3;1Hz", "\x1b[?7lk", "\x1b[?1049hy",
      "\x1b[4hi"};
  for (const char* setup : setups) {
    for (int n : {1, 7, 200, 5000}) {
      for (int cols : {1, 2, 7}) {
        termGrid a(cols, 3, 5), b(cols, 3, 5);
        a.write("top\r\n");
        b.write("top\r\n");
        a.write(setup);
        b.write(setup);
        a.write("\x1b[" + std::to_string(n) + "b");
        std::string out;
        for (int i = 0; i < n; i++) out += "\x1b[b";
        b.write(out);
        EXPECT_EQ(a.snapshot(-1), b.snapshot(-1)) << setup << " " << n;
        EXPECT_EQ(a.pushed, b.pushed) << setup << " " << n;
        EXPECT_EQ(a.text(), b.text()) << setup << " " << n;
        EXPECT_EQ(a.pend, b.pend);
      }
    }
  }
  termGrid g(80, 24, 5000);
  g.write("a\x1b[1048576b");
  EXPECT_EQ(g.pushed, (1048576 + 1) / 80 - 23);
}

TEST(TermGridParse, BoundedSequences) {
  termGrid g(80, 2, 0);
  g.write("\x1b[" + std::string(600, '1') + "mok");
  EXPECT_EQ(g.text(), "ok");
  EXPECT_EQ(g.fg, -1);
  g.write("\x1b[99999999999C");
  EXPECT_EQ(g.cx, 79);
  std::vector<int> p;
  csiParams("", p);
  EXPECT_EQ(p, std::vector<int>{-1});
  csiParams("1;;x;2:3;99999999", p);
  EXPECT_EQ(p, (std::vector<int>{1, -1, -1, 2, 1048576}));
}

TEST(TermGridParse, ChunkBoundariesDoNotMatter) {
  const std::string stream =
      "\x1b[31mred\x1b[0m \xE4\xB8\xAD\xF0\x9F\x98\x80\x1b]2;title\x1b\\\x1b[?1049h\x1b[5;5Hx"
      "\x1bP junk \x1b\\\x1b[?1049l\r\n\x1b[2;4rmore\x1b[3b\x1b(0q";
  termGrid whole(20, 5, 10);
  whole.write(stream);
  for (size_t cut = 1; cut < stream.size(); cut++) {
    termGrid parts(20, 5, 10);
    parts.write(stream.substr(0, cut));
    parts.write(stream.substr(cut));
    EXPECT_EQ(parts.snapshot(-1), whole.snapshot(-1)) << cut;
  }
}

}  // namespace
}  // namespace vxm
