// The frame writer's bytes and the text measures.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "screen/termgrid.h"
#include "tui/screen.h"

namespace vxm {
namespace {

const std::string kQuiet = "\x1b[?2026h\x1b[?25l\x1b[0m\x1b[?2026l";

// A screen whose first full frame has been written.
tScreen flushed(int w, int h, colorMode mode = colorTrue) {
  tScreen s = newScreen(w, h, mode);
  s.clear(0, 0);
  std::string out;
  s.flush(out);
  return s;
}

TEST(TuiScreen, FirstFrameRepaintsAndAnUnchangedOneIsQuiet) {
  tScreen s = newScreen(3, 2, colorTrue);
  s.clear(0, 0);
  std::string out;
  s.flush(out);
  const std::string repaint = "\x1b[?2026h\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
  EXPECT_EQ(out.substr(0, repaint.size()), repaint);
  EXPECT_EQ(s.lastBytes, out.size());
  out.clear();
  s.flush(out);
  EXPECT_EQ(out, kQuiet);
  s.cursorX = 1;
  s.cursorY = 0;
  out.clear();
  s.flush(out);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[?25l\x1b[0m\x1b[1;2H\x1b[?25h\x1b[?2026l");
  // The same size keeps the cells; another size repaints.
  s.resize(3, 2);
  EXPECT_FALSE(s.full);
  s.resize(0, -4);
  EXPECT_EQ(s.w, 1);
  EXPECT_EQ(s.h, 1);
  EXPECT_TRUE(s.full);
}

TEST(TuiScreen, ChangedCellsOnly) {
  tScreen s = flushed(10, 5);
  tStyle red{rgb(255, 0, 0), 0, 0};
  s.set(4, 2, 'x', red);
  std::string out;
  s.flush(out);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[?25l\x1b[3;5H\x1b[0;38;2;255;0;0mx\x1b[0m\x1b[?2026l");
  // Two neighbours of one style: one move, one SGR sequence.
  s.set(1, 1, 'a', red);
  s.set(2, 1, 'b', red);
  out.clear();
  s.flush(out);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[?25l\x1b[2;2H\x1b[0;38;2;255;0;0mab\x1b[0m\x1b[?2026l");
  // Nothing outside the screen.
  s.set(-1, 0, 'z', red);
  s.set(10, 0, 'z', red);
  s.fill(8, 4, 5, 5, 'q', red);
  out.clear();
  s.flush(out);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[?25l\x1b[5;9H\x1b[0;38;2;255;0;0mqq\x1b[0m\x1b[?2026l");
}

TEST(TuiScreen, WideCharacterAtTheRightEdge) {
  tScreen s = flushed(4, 2);
  // Drawn in the last column its right half is off the screen: a blank stands in for it, and
  // the next cell written gets its own move.
  EXPECT_EQ(s.text(3, 0, "\u4e2d", 0, 0, 0, 10), 2);
  s.set(0, 1, 'k', {});
  std::string out;
  s.flush(out);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[?25l\x1b[1;4H\x1b[0m \x1b[2;1Hk\x1b[0m\x1b[?2026l");
  // Inside the screen it is written once, its right half skipped.
  s.text(0, 0, "\u4e2d", 0, 0, 0, 10);
  out.clear();
  s.flush(out);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[?25l\x1b[1;1H\x1b[0m\u4e2d\x1b[0m\x1b[?2026l");
}

// What a terminal shows in one cell, in the colour mode's terms: a blank shows only its
// background and an underline; dimness is drawn only without colours.
std::string looks(int32_t ch, int32_t fg, int32_t bg, bool bold, bool dim, bool italic, bool under) {
  if (ch == ' ') return fmt::format("blank bg {} u{}", bg, under);
  return fmt::format("{:x} fg {} bg {} b{} d{} i{} u{}", ch, fg, bg, bold, dim, italic, under);
}

int32_t gridColour(tColor c, colorMode mode) {
  if (mode == colorNone || !(c & (tColor(1) << 24))) return -1;
  if (mode == color256) return xterm256((c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff);
  return static_cast<int32_t>(c);
}

// Every cell of the screen against what a terminal fed the frames shows.
std::string compare(const tScreen& s, const termGrid& g) {
  const gScreen& rows = g.screen();
  for (int y = 0; y < s.h; y++) {
    for (int x = 0; x < s.w; x++) {
      const tCell& c = s.cells[static_cast<size_t>(y * s.w + x)];
      if (c.r == 0 && x > 0) continue;  // the right half of a wide character
      int32_t ch = c.r == 0 || (runeWidth(c.r) == 2 && x + 1 >= s.w) ? ' ' : c.r;
      uint8_t a = c.st.attr;
      std::string want = looks(ch, gridColour(c.st.fg, s.mode), gridColour(c.st.bg, s.mode), a & attrBold,
                               (a & attrDim) && s.mode == colorNone, a & attrItalic, a & attrUnderline);
      const gCell& t = rows[static_cast<size_t>(y)].c[static_cast<size_t>(x)];
      std::string got = looks(t.ch, t.fg, t.bg, t.at & atBold, t.at & atFaint, t.at & atItalic, t.at & atUnderline);
      if (want != got) return fmt::format("at {},{}: want {}, the terminal shows {}", x, y, want, got);
    }
  }
  return "";
}

// Frames of random drawing, each a clear and some pieces as a view draws them, sometimes of a
// new size, all shown on the project's terminal model: the picture is the cells every time,
// however the writer put it (moves and steps, erases, styles shared by blanks).
TEST(TuiScreen, FramesShowTheCellsOnATerminal) {
  const tColor colours[] = {0, rgb(46, 52, 64), rgb(39, 44, 54), rgb(236, 239, 244), rgb(59, 66, 82), rgb(200, 0, 0)};
  const char* texts[] = {"a",       "bench 0001", "  ",      "x y", "\u4e2d\u6587", "\u2500\u2500\u2500",
                         "Dec 11 ", "   ",        "\u25b8 z"};
  for (colorMode mode : {colorTrue, color256, colorNone}) {
    for (unsigned seed = 1; seed <= 40; seed++) {
      std::mt19937 rnd(seed);
      auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
      int w = 12 + pick(20), h = 3 + pick(6);
      tScreen s = newScreen(w, h, mode);
      termGrid g(w, h, 0);
      for (int frame = 0; frame < 30; frame++) {
        if (pick(10) == 0) {
          w = 12 + pick(20);
          h = 3 + pick(6);
          s.resize(w, h);
          g.resize(w, h);
        }
        s.clear(colours[pick(3)], colours[1 + pick(2)]);
        for (int k = pick(12); k > 0; k--) {
          tStyle st{colours[pick(6)], colours[pick(6)], static_cast<uint8_t>(pick(16))};
          if (pick(3) == 0) s.fill(pick(w), pick(h), pick(w), 1 + pick(3), ' ', st);
          else s.text(pick(w) - 2, pick(h), texts[pick(9)], st.fg, st.bg, st.attr, 1 + pick(w));
        }
        // A character over one half of a wide one leaves the other half alone: no terminal
        // can show that, and the writer takes the pair as whole.
        for (size_t i = 0; i < s.cells.size(); i++) {
          bool lineStart = i % static_cast<size_t>(w) == 0, lineEnd = (i + 1) % static_cast<size_t>(w) == 0;
          if (s.cells[i].r == 0 && (lineStart || runeWidth(s.cells[i - 1].r) != 2)) s.cells[i].r = ' ';
          if (runeWidth(s.cells[i].r) == 2 && !lineEnd && s.cells[i + 1].r != 0) s.cells[i].r = ' ';
        }
        std::string out;
        s.flush(out);
        g.write(out);
        std::string bad = compare(s, g);
        ASSERT_EQ(bad, "") << "mode " << mode << " seed " << seed << " frame " << frame;
      }
    }
  }
}

// A terminal that erases in the default background (GNU screen): coloured blanks are written,
// never erased, and the erase of a full repaint stays in the default background.
TEST(TuiScreen, NoErasesInColourWithoutBackgroundErase) {
  tScreen s = newScreen(40, 4, colorTrue);
  s.bce = false;
  s.clear(rgb(1, 2, 3), rgb(4, 5, 6));
  s.fill(0, 3, 40, 1, ' ', {0, 0, 0});
  s.text(2, 1, "hello", rgb(9, 9, 9), rgb(4, 5, 6), 0, 10);
  std::string out;
  s.flush(out);
  for (int round = 0; round < 2; round++) {
    // Each erase (ED, EL, ECH) comes while the SGR in force has no background colour.
    size_t at = 0;
    std::string inForce;
    while ((at = out.find('\x1b', at)) != std::string::npos) {
      size_t end = out.find_first_of("@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~", at + 2);
      ASSERT_NE(end, std::string::npos);
      std::string seq = out.substr(at, end - at + 1);
      if (seq.back() == 'm') inForce = seq;
      if (seq.back() == 'K' || seq.back() == 'X' || seq.back() == 'J')
        EXPECT_EQ(inForce.find(";48;"), std::string::npos) << seq;
      at = end + 1;
    }
    termGrid g(40, 4, 0);
    g.write(out);
    EXPECT_EQ(compare(s, g), "");
    // Again after a change of the blanks' colour only.
    s.fill(0, 2, 40, 1, ' ', {0, rgb(7, 7, 7), 0});
    std::string more;
    s.flush(more);
    out += more;
  }
}

TEST(TuiScreen, TextAdvanceAndDroppedCharacters) {
  tScreen s = flushed(10, 1);
  EXPECT_EQ(s.text(0, 0, "\u4e2dab", 0, 0, 0, 3), 3);
  EXPECT_EQ(s.cells[0].r, 0x4e2d);
  EXPECT_EQ(s.cells[1].r, 0);
  EXPECT_EQ(s.cells[2].r, 'a');
  EXPECT_EQ(s.cells[3].r, ' ');
  // Controls, C1, bidirectional controls and zero-width marks draw nothing.
  s.clear(0, 0);
  EXPECT_EQ(s.text(0, 0, "a\x1b\t\u0085\u202e\u2066\u0301b\xff", 0, 0, 0, 10), 3);
  EXPECT_EQ(s.cells[1].r, 'b');
  EXPECT_EQ(s.cells[2].r, 0xFFFD);
  // Off-screen cells still count as advanced.
  EXPECT_EQ(s.text(-2, 0, "abcd", 0, 0, 0, 10), 4);
  EXPECT_EQ(s.cells[0].r, 'c');
}

TEST(TuiScreen, SgrAndColours) {
  std::string out;
  sgr(out, rgb(1, 2, 3), 0, attrBold | attrDim, colorNone);
  EXPECT_EQ(out, "\x1b[0;1;2m");
  out.clear();
  sgr(out, rgb(1, 2, 3), rgb(255, 0, 0), attrBold | attrDim | attrItalic | attrUnderline, colorTrue);
  EXPECT_EQ(out, "\x1b[0;1;3;4;38;2;1;2;3;48;2;255;0;0m");
  out.clear();
  sgr(out, rgb(255, 0, 0), rgb(128, 128, 128), 0, color256);
  EXPECT_EQ(out, "\x1b[0;38;5;196;48;5;244m");
  out.clear();
  color(out, rgb(0, 0, 0), 38, colorTrue);
  EXPECT_EQ(out, ";38;2;0;0;0");  // black is a real colour
  out.clear();
  color(out, 0, 38, colorTrue);
  EXPECT_EQ(out, "");
  EXPECT_EQ(xterm256(128, 128, 128), 244);
  EXPECT_EQ(xterm256(255, 0, 0), 196);
  EXPECT_EQ(xterm256(0, 0, 0), 16);
  EXPECT_EQ(xterm256(255, 255, 255), 231);
}

TEST(TuiScreen, WidthsClipWrapSplit) {
  EXPECT_EQ(runeWidth(0), 0);
  EXPECT_EQ(runeWidth(0x301), 0);
  EXPECT_EQ(runeWidth(0x303F), 1);
  EXPECT_EQ(runeWidth(0x3040), 2);
  EXPECT_EQ(runeWidth(0x1F600), 2);
  EXPECT_EQ(runeWidth(7), 1);
  EXPECT_EQ(strWidth("a\u4e2d\u0301"), 3);
  EXPECT_EQ(clip("abcdef", 4), "abc\u2026");
  EXPECT_EQ(clip("abcdef", 6), "abcdef");
  EXPECT_EQ(clip("abcdef", 0), "");
  EXPECT_EQ(clip("\u4e2d\u4e2d\u4e2d", 4), "\u4e2d\u2026");

  using L = std::vector<std::string>;
  struct Case {
    std::string text;
    int width;
    L want;
  } cases[] = {
      {"hello world", 6, {"hello", "world"}},
      {"hello world", 5, {"hello", " worl", "d"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {" abc", 2, {" a", "bc"}},
      {"", 4, {""}},
      {"a\n\nb", 4, {"a", "", "b"}},
      {"a\tb", 0, {"a", " ", "b"}},
      {"\u4e2d", 1, {"", "\u4e2d"}},
      // A blank after a zero-width mark carries almost the whole row: what does not fit after
      // it starts a row of its own.
      {"\u0301 abcd\u4e2d", 5, {"\u0301", "abcd", "\u4e2d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapText(c.text, c.width), c.want) << c.text << " " << c.width;

  EXPECT_EQ(splitLines("a\r\nb\r\n"), (L{"a", "b", ""}));
  EXPECT_EQ(splitLines(""), (L{""}));
  EXPECT_EQ(splitLines("a\rb\r"), (L{"a\rb"}));
}

}  // namespace
}  // namespace vxm
