// termGrid re-encoding: rows, renditions, the line stream, the suffix and the replay stream.
#include <gtest/gtest.h>

#include <string>

#include "screen/grid_check.h"
#include "screen/termgrid.h"

namespace vxm {
namespace {

const std::string kStart = "\x1b[0m\x1b[r\x1b[?7h\x1b[H\x1b[2J";
const std::string kModes =
    "\x1b[0m\x1b[?1l\x1b[?7h\x1b[?25h\x1b[?2004l\x1b[?1000l\x1b[?1006l\x1b[?1015l\x1b[?1007h"
    "\x1b[?1004l\x1b[?2026l";

std::string rowOf(const termGrid& g, int y) {
  std::string b;
  encodeRow(b, g.main[size_t(y)]);
  return b;
}

TEST(TermGridSnapshot, NewGrid) {
  termGrid g(80, 24, 0);
  std::string want = kStart;
  for (int i = 0; i < 23; i++) want += "\r\n";
  want += "\x1b[1;1H" + kModes;
  EXPECT_EQ(g.snapshot(-1), want);
}

TEST(TermGridSnapshot, Renditions) {
  std::string b;
  sgrBytes(b, 1, 0x100A0B0C, atBold);
  EXPECT_EQ(b, "\x1b[0;1;31;48;2;10;11;12m");
  b.clear();
  sgrBytes(b, 200, 9, atFaint | atItalic | atUnderline | atInverse);
  EXPECT_EQ(b, "\x1b[0;2;3;4;7;38;5;200;101m");
  b.clear();
  cup(b, 2, 6);
  EXPECT_EQ(b, "\x1b[3;7H");
}

TEST(TermGridSnapshot, Rows) {
  struct {
    const char* in;
    const char* row0;
  } cases[] = {
      {"\x1b[31ma\x1b[0mb", "\x1b[0;31ma\x1b[0mb"},
      {"\x1b[44m \x1b[0m", "\x1b[0;44m \x1b[0m"},
      {"     ", "     "},
      {"", ""},
      // An erase from a wide character's right half takes the whole character.
      {"\xE4\xB8\xAD\x1b[1;2H\x1b[K", ""},
      {"\x1b[4mu\x1b[0m   \x1b[7m \x1b[m", "\x1b[0;4mu\x1b[0m   \x1b[0;7m \x1b[0m"},
      {"ab\x1b[1;2H\x1b[K", "a"},
  };
  for (auto& c : cases) {
    termGrid g(10, 3, 0);
    g.write(c.in);
    EXPECT_EQ(rowOf(g, 0), c.row0) << c.in;
  }
  // A left half without its right half is written, then its right half erased.
  termGrid h(10, 3, 0);
  h.write("\xE4\xB8\xAD");
  h.main[0].c[1] = gCell{};
  h.main[0].rlen = 1;
  EXPECT_EQ(rowOf(h, 0), "\xE4\xB8\xAD\x1b[2G\x1b[X");
  // A wrapped row is written through its last cell; the next line follows without CR LF.
  termGrid w(5, 3, 0);
  w.write("abc  xy");
  EXPECT_EQ(rowOf(w, 0), "abc  ");
  std::string s = w.snapshot(0);
  EXPECT_NE(s.find("abc  xy\r\n\x1b[2;3H"), std::string::npos);
}

TEST(TermGridSnapshot, LineStreamRules) {
  // A wrapped row followed by an empty row, and a row ending in a pad.
  termGrid g(4, 4, 0);
  g.write("abcd");
  g.write("\r\n");  // pending wrap ends without wrapping: row 0 is not wrapped
  EXPECT_EQ(g.main[0].wrapped, 0);
  termGrid e(4, 4, 0);
  e.write("abcdX\x1b[2;1H\x1b[K\x1b[3;1Habc\xE4\xB8\xAD");
  ASSERT_EQ(e.main[0].wrapped, 4);
  ASSERT_EQ(e.main[1].rlen, 0);
  ASSERT_TRUE(lineOf(e.main[2]).pad);
  const std::string s = e.snapshot(0);
  const std::string body = s.substr(kStart.size());
  EXPECT_EQ(body.substr(0, body.find("\x1b[4;3H")), "abcd \r\x1b[K\r\nabc\xE4\xB8\xAD\r\x1b[2X\xE4\xB8\xAD");
}

TEST(TermGridSnapshot, SuffixWithRegionAndTitle) {
  termGrid g(80, 24, 0);
  g.write("\x1b[3;11r\x1b]2;x\x07");
  std::string t;
  g.tail(t);
  EXPECT_TRUE(t.starts_with("\x1b[3;11r\x1b[1;1H"));
  EXPECT_TRUE(t.ends_with("\x1b[?2026l\x1b]0;x\x07"));
  g.write("\x1b[?1002h\x1b[?7l");
  t.clear();
  g.tail(t);
  EXPECT_NE(t.find("\x1b[?1002h"), std::string::npos);
  EXPECT_NE(t.find("\x1b[?7l"), std::string::npos);
}

TEST(TermGridSnapshot, HistoryLimits) {
  termGrid g(10, 2, 5000);
  g.write("\x1b[2;1H");
  std::string s;
  for (int i = 0; i < 5500; i++) s += std::to_string(i) + "\r\n";
  g.write(s);
  ASSERT_EQ(g.hist.size(), 5500u);
  const std::string snap = g.snapshot(-1);
  // The first line pushed was the empty top row, then "0" to "5498": the newest 5000 start at 499.
  EXPECT_EQ(snap.find("\r\n498\r\n"), std::string::npos);
  EXPECT_EQ(snap.substr(kStart.size(), 5), "499\r\n");

  // The budget: below the base gives no history; 0 gives all of it.
  const std::string base = g.snapshot(0);
  EXPECT_EQ(g.snapshotBudget(int(base.size()) - 1), base);
  EXPECT_EQ(g.snapshotBudget(0), g.snapshot(-1));
  // Lines 5497 and 5498 fit with their 2 bytes each: 4 + 2 + 4 + 2.
  EXPECT_EQ(g.snapshotBudget(int(base.size()) + 12), g.snapshot(2));
  EXPECT_EQ(g.snapshotBudget(int(base.size()) + 11), g.snapshot(1));
}

TEST(TermGridSnapshot, SavedCursorAndAlternateScreen) {
  termGrid g(20, 4, 0);
  // clang-format off
  g.write("main\x1b[2;3H\x1b" "7\x1b[4;1H");
  // clang-format on
  std::string s = g.snapshot(-1);
  // clang-format off
  EXPECT_NE(s.find("\x1b[2;3H\x1b" "7"), std::string::npos);
  // clang-format on
  g.write("\x1b[?1049halt");
  s = g.snapshot(-1);
  // The cursor stays on row 3 when the alternate screen comes up; "alt" is written there.
  EXPECT_NE(s.find("main\r\n\r\n\r\n\x1b[4;1H\x1b[?1049h\x1b[1;1H\r\n\r\n\r\nalt\x1b[4;4H"), std::string::npos);
}

TEST(TermGridSnapshot, ReplayGivesTheSameScreen) {
  // A fresh grid fed the snapshot equals the source cell for cell, blanks' colours included.
  const std::string as(100, 'a'), as99(99, 'a'), bs(50, 'b');
  struct {
    int cols, rows, hist;
    std::string in;
    int resizeCols, resizeRows;
  } cases[] = {
      // The wrap point of a line drawn on a colour, at the bottom and above it.
      {10, 3, 100, "1\r\n2\r\n3\r\n4\r\n5\r\n\x1b[H\x1b[44mAAAAAAAAAAAA\x1b[m", 0, 0},
      {10, 3, 0, "1\r\n2\r\n3\r\n4\r\n5\r\n\x1b[H\x1b[44mAAAAAAAAAAAA\x1b[m", 0, 0},
      {10, 4, 100, "\x1b[41mABCDEFGHIJ\x1b[42mKL\x1b[m\r\n\x1b[43m\x1b[Kx\x1b[m", 0, 0},
      // The newest history line ran on at a wider width.
      {100, 3, 100, as + bs + "\r\n\r\nzz", 60, 3},
      {100, 3, 100, as + as + bs + "\r\n\r\n\r\nzz", 60, 3},
      // Wider lines that ran on into a line the stream starts with a wrap, or with a pad.
      {100, 4, 100, as + "a\x1b[2K\r\n\r\n\r\n\r\nzz", 60, 4},
      {100, 4, 100, as + "a\x1b[2K\x1b[44mb\x1b[m\r\n\r\n\r\n\r\nzz", 60, 4},
      {100, 4, 100, as99 + "\xE4\xB8\xAD\r\n\r\n\r\n\r\nzz", 60, 4},
      // Combining marks, under a pending wrap and on a wide character.
      {5, 3, 10, "e\xCC\x81 \xE4\xB8\xAD\xCC\x81x\xCC\x88y\r\n\r\n\r\nabcd\xCC\xA3\xE2\x83\x9D", 0, 0},
      // Saved cursors with their pen, origin mode and character set; tab stops.
      {20, 6, 0,
       "\x1b[2;5r\x1b[?6h\x1b[2;3H\x1b[31m\x1b(0\x1b"
       "7\x1b[m\x1b(B\x1b[?6l\x1b[r",
       0, 0},
      {20, 6, 0, "\x1b[3g\x1b[1;4H\x1bH\x1b[1;10H\x1bH\x1b[2;1Htabs", 0, 0},
      {20, 6, 0,
       "\x1b[3;1Hmain\x1b[?1049h\x1b[5;2H\x1b[32m\x1b"
       "7\x1b[m\x1b[1;1Halt",
       0, 0},
      {20, 6, 0, "\x1b[3;1Hmain\x1b[1m\x1b[?1049halt", 0, 0},
      {20, 6, 0, "\x1b[2;4r\x1b[?6h\x1b[2;2HX", 0, 0},
  };
  for (auto& c : cases) {
    termGrid g(c.cols, c.rows, c.hist);
    g.write(c.in);
    if (c.resizeCols) g.resize(c.resizeCols, c.resizeRows);
    termGrid b(g.cols, g.rows, c.hist);
    b.write(g.snapshot(-1));
    EXPECT_EQ(gridcheck::sameState(g, b), "") << c.in;
    EXPECT_EQ(b.text(), g.text()) << c.in;
  }
  {
    // The row the wrap went on to is blue only where the letters are.
    termGrid g(10, 3, 100);
    g.write("1\r\n2\r\n3\r\n4\r\n5\r\n\x1b[H\x1b[44mAAAAAAAAAAAA\x1b[m");
    termGrid b(10, 3, 100);
    b.write(g.snapshot(-1));
    EXPECT_EQ(b.main[1].c[1].bg, 4);
    EXPECT_EQ(b.main[1].c[2].bg, -1);
    EXPECT_EQ(b.main[1].c[9].bg, -1);
  }
  {
    termGrid g(100, 3, 100);
    g.write(as + bs + "\r\n\r\nzz");
    g.resize(60, 3);
    termGrid b(60, 3, 100);
    b.write(g.snapshot(-1));
    EXPECT_EQ(b.text(), bs + "\n\nzz");
  }
}

}  // namespace
}  // namespace vxm
