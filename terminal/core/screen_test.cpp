#include <gtest/gtest.h>

#include "test_util.h"

TEST(ScreenTest, InitClampsAndSetsDefaults) {
  Term t;
  ASSERT_EQ(term_init(&t, 1, 0), 1);
  EXPECT_EQ(t.cols, 2);
  EXPECT_EQ(t.rows, 1);
  term_free(&t);
  TestTerm tt(20, 5);
  EXPECT_EQ(tt.t.autowrap, 1);
  EXPECT_EQ(tt.t.cursor_on, 1);
  EXPECT_EQ(tt.t.reflow_width, 20);
  for (int x = 0; x < 20; x++) EXPECT_EQ(tt.t.tabstops[x], x % 8 == 0) << x;
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ScreenTest, WideCharacterAtLastColumnWraps) {
  TestTerm tt(10, 3);
  tt.feed("123456789\xe4\xb8\x80");  // nine cells, then a wide character in the last column
  EXPECT_EQ(tt.cell(0, 9).wide, WIDE_FILL);
  EXPECT_EQ(tt.t.wrapped[0][0], 1);
  EXPECT_EQ(tt.cell(1, 0).cp, 0x4E00u);
  EXPECT_EQ(tt.cell(1, 0).wide, WIDE_LEFT);
  EXPECT_EQ(tt.cell(1, 1).wide, WIDE_RIGHT);
  EXPECT_EQ(tt.t.cy, 1);
  EXPECT_EQ(tt.t.cx, 2);
  EXPECT_EQ(term_check(&tt.t), "");

  TestTerm off(10, 3);
  off.feed("\033[?7l123456789\xe4\xb8\x80");
  EXPECT_EQ(off.row(0), "123456789");
  EXPECT_EQ(off.t.cy, 0);
  EXPECT_EQ(off.t.cx, 9);
}

TEST(ScreenTest, PendingWrapAndCarriageReturn) {
  TestTerm tt(5, 3);
  tt.feed("abcde");
  EXPECT_EQ(tt.t.cx, 4);
  EXPECT_EQ(tt.t.wrap_next, 1);
  EXPECT_EQ(tt.t.cy, 0);
  tt.feed("f");
  EXPECT_EQ(tt.t.wrapped[0][0], 1);
  EXPECT_EQ(tt.row(1), "f");
  TestTerm cr(5, 3);
  cr.feed("abcde\rX");
  EXPECT_EQ(cr.row(0), "Xbcde");
  EXPECT_EQ(cr.t.wrapped[0][0], 0);
}

TEST(ScreenTest, OverwritingHalvesOfWideCharacters) {
  TestTerm tt(10, 2);
  tt.feed("\xe4\xb8\x80\xe4\xb8\x80\r\033[Cx");  // x over the right half of the first
  EXPECT_EQ(tt.cell(0, 0).cp, 32u);
  EXPECT_EQ(tt.cell(0, 0).wide, 0);
  EXPECT_EQ(tt.cell(0, 1).cp, 'x');
  tt.feed("\ry");  // nothing wide left at column 0
  tt.feed(
      "\033[3G"
      "z");  // z over the left half of the second
  EXPECT_EQ(tt.cell(0, 2).cp, 'z');
  EXPECT_EQ(tt.cell(0, 3).cp, 32u);
  EXPECT_EQ(tt.cell(0, 3).wide, 0);
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ScreenTest, CombiningMarkIsDropped) {
  TestTerm tt(10, 2);
  tt.feed("e\xcc\x81x");
  EXPECT_EQ(tt.row(0), "ex");
  EXPECT_EQ(tt.t.cx, 2);
}

TEST(ScreenTest, HistoryRingKeepsNewest) {
  TestTerm tt(10, 1);
  std::string s;
  for (int i = 0; i <= 20000; i++) s += std::to_string(i) + "\r\n";
  tt.feed(s);
  EXPECT_EQ(tt.t.hist_count, 20000);
  EXPECT_EQ(tt.t.base_line, 20001);
  EXPECT_EQ(tt.hist(0), "1");
  EXPECT_EQ(tt.hist(19999), "20000");
}

TEST(ScreenTest, ScrolledBackViewStaysOnItsText) {
  TestTerm tt(10, 2);
  for (int i = 0; i < 30; i++) tt.feed("line\r\n");
  tt.t.view = 10;
  tt.feed("more\r\nmore\r\n");
  EXPECT_EQ(tt.t.view, 12);
}

TEST(ScreenTest, HistoryTrimsInvisibleBlanksOnly) {
  struct {
    const char* bytes;
    int len;
  } cases[] = {
      {"ab   \n", 2},
      {"ab\033[41m  \033[m\n", 4},  // coloured background is kept
      {"ab\033[4m \033[m\n", 3},    // underlined blank is kept
      {"ab\033[1m \033[m\n", 2},    // bold blank is not
  };
  for (auto c : cases) {
    TestTerm tt(10, 1);
    tt.feed(c.bytes);
    ASSERT_EQ(tt.t.hist_count, 1) << c.bytes;
    EXPECT_EQ(term_hist_line(&tt.t, 0)->len, c.len) << c.bytes;
    EXPECT_EQ(term_hist_line(&tt.t, 0)->wrap, 0);
  }
}

TEST(ScreenTest, SoftWrappedRowEntersHistoryWithWrap) {
  TestTerm tt(4, 1);
  tt.feed("abc\xe4\xb8\x80");  // wide character does not fit: filler at the end, row wraps
  ASSERT_EQ(tt.t.hist_count, 1);
  EXPECT_EQ(term_hist_line(&tt.t, 0)->len, 3);
  EXPECT_EQ(term_hist_line(&tt.t, 0)->wrap, 3);
}

TEST(ScreenTest, NoHistoryFromRegionOrAlternateScreen) {
  TestTerm region(10, 5);
  region.feed("\033[2;5r\033[5;1H\n\n\n");
  EXPECT_EQ(region.t.hist_count, 0);
  TestTerm alt(10, 2);
  alt.feed("\033[?1049h\n\n\n\n");
  EXPECT_EQ(alt.t.hist_count, 0);
}

TEST(ScreenTest, ClearSpanUsedLength) {
  TestTerm tt(10, 2);
  tt.feed("abcdef\033[41m\033[1;3H\033[3X");  // red erase of columns 2..4
  EXPECT_EQ(tt.t.used[0][0], 6);
  tt.feed("\033[1;9H\033[2X");  // red erase at 8..9 grows it
  EXPECT_EQ(tt.t.used[0][0], 10);
  tt.feed("\033[m\033[1;4H\033[K");  // default erase to the end lowers it to the start
  EXPECT_EQ(tt.t.used[0][0], 3);
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ScreenTest, InsertBlanksOnRightHalf) {
  TestTerm tt(10, 1);
  tt.feed(
      "\xe4\xb8\x80"
      "ab\033[2G\033[@");
  EXPECT_EQ(tt.cell(0, 0).cp, 32u);
  EXPECT_EQ(tt.cell(0, 1).cp, 32u);
  EXPECT_EQ(tt.cell(0, 2).cp, 32u);
  EXPECT_EQ(tt.cell(0, 3).cp, 'a');
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ScreenTest, TabStops) {
  TestTerm tt(20, 1);
  tt.feed("\033[20G\t");
  EXPECT_EQ(tt.t.cx, 19);
  tt.feed("\033[3g\r\033H\033[4G\033[Z");
  EXPECT_EQ(tt.t.cx, 0);
  tt.feed("\r\033[3g\033[5G\033H\r\t");
  EXPECT_EQ(tt.t.cx, 4);
}

TEST(ScreenTest, LongRotationsNeedNoTemporaryLimit) {
  TestTerm tt(4, 200);
  for (int i = 0; i < 200; i++) tt.feed(std::to_string(i % 10) + (i < 199 ? "\r\n" : ""));
  tt.feed("\033[H\033[150L");  // rotate 200 rows down by 150
  EXPECT_EQ(tt.row(150), "0");
  EXPECT_EQ(tt.row(199), "9");
  EXPECT_EQ(tt.row(0), "");
  EXPECT_EQ(term_check(&tt.t), "");
}
