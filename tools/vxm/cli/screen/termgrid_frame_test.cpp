// termGrid frames and frame differences.
#include <gtest/gtest.h>

#include <string>

#include "screen/grid_check.h"
#include "screen/termgrid.h"

namespace vxm {
namespace {

// tail() appends to its argument, so starting from an empty string yields the state suffix alone.
std::string tailOf(const termGrid& g) {
  std::string t;
  g.tail(t);
  return t;
}

TEST(TermGridFrame, FirstFrameOfNewGrid) {
  termGrid g(80, 24, 0);
  std::string want = "\x1b[0m\x1b[r\x1b[H\x1b[2J";
  // A full redraw addresses all 24 rows, blank ones too, since rows are skipped only in an update;
  // a blank row adds no bytes after its cursor move.
  for (int i = 1; i <= 24; i++) want += "\x1b[" + std::to_string(i) + ";1H";
  want += tailOf(g);
  gFrame f = g.frame();
  EXPECT_EQ(frameDiff(nullptr, f), want);
  // Against itself no row differs, but the reset and the suffix are still sent.
  EXPECT_EQ(frameDiff(&f, f), "\x1b[0m\x1b[r" + f.tail);
}

TEST(TermGridFrame, OneChangedRow) {
  termGrid g(80, 24, 100);
  gFrame prev = g.frame();
  g.write("\x1b[6;1Hz");
  gFrame next = g.frameSince(&prev);
  EXPECT_TRUE(next.hist.empty());
  // Row 6 is index 5, the one row that differs. It is erased first because encoded rows omit
  // trailing blanks, so old text would otherwise stay.
  EXPECT_EQ(frameDiff(&prev, next), "\x1b[0m\x1b[r\x1b[6;1H\x1b[2Kz" + tailOf(g));
}

TEST(TermGridFrame, AlternateScreenRedraws) {
  termGrid g(20, 4, 0);
  gFrame a = g.frame();
  g.write("\x1b[?1049hx");
  gFrame b = g.frameSince(&a);
  // The screen switch must precede the clear, or the clear would hit the main screen.
  EXPECT_TRUE(frameDiff(&a, b).starts_with("\x1b[?1049h\x1b[0m\x1b[r\x1b[H\x1b[2J\x1b[1;1H"));
  g.write("\x1b[?1049l");
  gFrame c = g.frameSince(&b);
  EXPECT_TRUE(frameDiff(&b, c).starts_with("\x1b[?1049l\x1b[0m\x1b[r\x1b[H\x1b[2J"));
}

TEST(TermGridFrame, HistoryDelivery) {
  termGrid g(80, 24, 5000);
  gFrame prev = g.frame();
  std::string s;
  // The cursor drops 23 rows before scrolling starts, so 1023 line ends push 1000 lines: 400
  // travel and 600 are counted.
  for (int i = 0; i < 1023; i++) s += "l" + std::to_string(i) + "\r\n";
  g.write(s);
  ASSERT_EQ(g.pushed - prev.pushed, 1000);
  gFrame next = g.frameSince(&prev);
  EXPECT_EQ(next.hist.size(), 400u);
  EXPECT_EQ(next.skipped, 600);
  EXPECT_EQ(next.main.size(), 24u);
  const std::string d = frameDiff(&prev, next);
  std::string want = "\x1b[0m\x1b[r\x1b[?7h\x1b[H\x1b[2J\x1b[2m[600 lines not shown here]\x1b[0m\r\n";
  for (size_t i = 0; i < 400; i++) want += next.hist[i].bytes() + (i + 1 < 400 ? "\r\n" : "");
  want += "\x1b[0m";
  // The last history line sits on the bottom row; 24 line ends scroll it off the top before the
  // redraw clears the screen.
  for (int i = 0; i < 24; i++) want += "\r\n";
  want += frameDiff(nullptr, g.frame());
  EXPECT_EQ(d, want);

  // After a size change there is no history to relate, and the redraw is full.
  g.write("more\r\n");
  g.resize(70, 24);
  gFrame r = g.frameSince(&next);
  EXPECT_TRUE(r.hist.empty());
  EXPECT_EQ(r.skipped, 0);
  EXPECT_TRUE(frameDiff(&next, r).starts_with("\x1b[0m\x1b[r\x1b[H\x1b[2J"));
}

TEST(TermGridFrame, WrappedRowDrawnUnwrapped) {
  termGrid g(4, 4, 0);
  g.write("abcdef\x1b[1;3H\x1b[2X\x1b[3;1Habc\xE4\xB8\xAD");
  ASSERT_EQ(g.main[0].wrapped, 4);
  gFrame f = g.frame();
  EXPECT_EQ(f.lines[0], "ab");
  // A wrapped history line keeps its full width so that the terminal wraps at its end; a frame row
  // drops the erased cells.
  EXPECT_EQ(lineOf(g.main[0]).bytes(), "ab  ");
  // The wide character did not fit in column 4, and the pad it left is drawn as a space.
  EXPECT_EQ(f.lines[2], "abc ");
}

TEST(TermGridFrame, ViewerFollows) {
  // A viewer fed the differences shows every frame.
  termGrid g(30, 6, 50), viewer(30, 6, 0);
  gFrame last = g.frameSince(nullptr);
  viewer.write(frameDiff(nullptr, last));
  const char* steps[] = {"hello\r\n",
                         "\x1b[31mred\x1b[0m wrap wrap wrap wrap wrap wrap wrap\r\n",
                         "\x1b[?1049h\x1b[2;2Halt \xE4\xB8\xAD",
                         "\x1b[?1049l\x1b]2;t\x07",
                         "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n\x1b[44m\x1b[K",
                         "\x1b[?25l\x1b[3;5r"};
  for (const char* s : steps) {
    g.write(s);
    gFrame next = g.frameSince(&last);
    viewer.write(frameDiff(&last, next));
    EXPECT_EQ(gridcheck::sameFrame(next, viewer.frame()), "") << s;
    // The next difference must start from the frame the viewer now shows.
    last = next;
  }
}

}  // namespace
}  // namespace vxm
