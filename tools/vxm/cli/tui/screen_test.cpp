// The frame writer's bytes and the text measures.
#include <gtest/gtest.h>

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
