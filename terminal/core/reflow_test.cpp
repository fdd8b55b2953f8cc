#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

int row_len(const TestTerm& tt, int y) { return static_cast<int>(tt.row(y).size()); }

}  // namespace

TEST(ReflowTest, NarrowAndBackKeepsTheCursorOnItsCharacter) {
  TestTerm tt(80, 24);
  // Named, not a temporary: g++ 12 warns falsely on `std::string(n, c) + "..."`.
  const std::string as(200, 'a');
  tt.feed(as + "\033[2;71H");
  term_resize(&tt.t, 50, 24);
  for (int y = 0; y < 4; y++) EXPECT_EQ(row_len(tt, y), 50) << y;
  for (int y = 0; y < 3; y++) EXPECT_EQ(tt.t.wrapped[0][y], 1) << y;
  EXPECT_EQ(tt.t.wrapped[0][3], 0);
  EXPECT_EQ(tt.t.cy, 3);
  EXPECT_EQ(tt.t.cx, 0);
  term_resize(&tt.t, 80, 24);
  EXPECT_EQ(row_len(tt, 0), 80);
  EXPECT_EQ(row_len(tt, 1), 80);
  EXPECT_EQ(row_len(tt, 2), 40);
  EXPECT_EQ(tt.t.cy, 1);
  EXPECT_EQ(tt.t.cx, 70);
  EXPECT_EQ(tt.text().substr(0, 201), as + "\n");
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ReflowTest, PendingWrapJoinsTheWiderLine) {
  TestTerm tt(80, 24);
  tt.feed(std::string(80, 'a'));
  ASSERT_EQ(tt.t.wrap_next, 1);
  term_resize(&tt.t, 100, 24);
  EXPECT_EQ(tt.t.cy, 0);
  EXPECT_EQ(tt.t.cx, 80);
  EXPECT_EQ(tt.t.wrap_next, 0);
}

TEST(ReflowTest, WideCharacterMovesWholeAndPaddingIsSkippedLater) {
  TestTerm tt(10, 5);
  tt.feed("abcde\xe4\xb8\x80\xe4\xb8\x80z");  // 5 + 2 + 2 + 1 = 10 cells
  term_resize(&tt.t, 6, 5);
  EXPECT_EQ(tt.row(0), "abcde");
  EXPECT_EQ(tt.cell(0, 5).wide, WIDE_FILL);
  EXPECT_EQ(tt.t.wrapped[0][0], 1);
  EXPECT_EQ(tt.row(1), "\xe4\xb8\x80\xe4\xb8\x80z");
  term_resize(&tt.t, 10, 5);
  EXPECT_EQ(tt.row(0), "abcde\xe4\xb8\x80\xe4\xb8\x80z");
  EXPECT_EQ(tt.t.wrapped[0][0], 0);
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ReflowTest, ShrinkingPushesRowsAboveTheCursorIntoHistory) {
  TestTerm tt(20, 10);
  tt.feed("one\r\ntwo\r\nthree\r\nfour\033[2;1H");  // cursor on "two"
  term_resize(&tt.t, 20, 3);
  EXPECT_EQ(tt.t.hist_count, 1);
  EXPECT_EQ(tt.hist(0), "one");
  EXPECT_EQ(tt.row(0), "two");
  EXPECT_EQ(tt.row(2), "four");
  EXPECT_EQ(tt.t.cy, 0);
  term_resize(&tt.t, 20, 1);  // text below the pinned cursor row is dropped
  EXPECT_EQ(tt.row(0), "two");
  EXPECT_EQ(tt.t.hist_count, 1);
  EXPECT_EQ(tt.t.base_line, 1);
}

TEST(ReflowTest, BlankRowsBelowAreNotKept) {
  TestTerm tt(20, 10);
  tt.feed("a\r\nb");
  term_resize(&tt.t, 30, 4);
  EXPECT_EQ(tt.t.hist_count, 0);
  EXPECT_EQ(tt.row(0), "a");
  EXPECT_EQ(tt.row(1), "b");
  EXPECT_EQ(tt.t.cy, 1);
  EXPECT_EQ(tt.t.cx, 1);
}

TEST(ReflowTest, LongHistoryReflowsOnlyItsTail) {
  TestTerm tt(40, 5);
  // 3000 history lines: lines are hard-ended except the 699 newest plus the line 700 from
  // the end, which is the newest hard end in the search window.
  std::string s;
  for (int i = 0; i < 2300; i++) s += "h" + std::to_string(i) + "\r\n";
  s += std::string(40 * 700, 'w');
  s += "\r\n\r\n\r\n\r\n\r\n";
  tt.feed(s);
  ASSERT_GE(tt.t.hist_count, 3000);
  int count = tt.t.hist_count;
  int64_t base = tt.t.base_line;
  term_resize(&tt.t, 30, 5);
  EXPECT_EQ(tt.t.reflow_pending, 1);
  EXPECT_EQ(tt.t.reflow_width, 40);
  EXPECT_EQ(tt.hist(0), "h0");
  EXPECT_GT(tt.t.hist_count, count);
  EXPECT_EQ(tt.t.base_line - tt.t.hist_count, base - count);
  reflow_main(&tt.t, tt.t.cols, tt.t.rows, 0);
  EXPECT_EQ(tt.t.reflow_pending, 0);
  EXPECT_EQ(tt.t.reflow_width, 30);
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ReflowTest, FullHistoryLosesOldestLinesAndCountsThem) {
  TestTerm tt(20, 2);
  std::string s;
  for (int i = 0; i < 20100; i++) s += std::string(20, 'x') + (i % 2 ? "\r\n" : "");
  tt.feed(s);
  ASSERT_EQ(tt.t.hist_count, 20000);
  int64_t base = tt.t.base_line;
  engineState().g_reflow_all = 1;
  term_resize(&tt.t, 10, 2);  // every line doubles: far more than the ring holds
  engineState().g_reflow_all = 0;
  EXPECT_EQ(tt.t.hist_count, 20000);
  EXPECT_GT(tt.t.base_line, base);
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ReflowTest, MarksInTheRecutPartDisappear) {
  TestTerm tt(20, 3);
  tt.feed("\033]133;A\aold\r\n");
  for (int i = 0; i < 600; i++) tt.feed("x\r\n");
  tt.feed("\033]133;A\anew");
  ASSERT_EQ(tt.t.nmarks, 2);
  int64_t first = tt.t.marks[0];
  term_resize(&tt.t, 15, 3);
  ASSERT_EQ(tt.t.nmarks, 1);
  EXPECT_EQ(tt.t.marks[0], first);
}

TEST(ReflowTest, AlternateScreenIsCroppedNotRecut) {
  TestTerm tt(10, 3);
  tt.feed("main text that wraps\033[?1049h\033[Hab\xe4\xb8\x80xyzw");
  term_resize(&tt.t, 3, 2);
  EXPECT_EQ(tt.row(0), "ab");  // the wide character cut at the edge is blanked
  term_resize(&tt.t, 12, 4);
  EXPECT_EQ(tt.row(0), "ab");
  EXPECT_EQ(tt.t.alt, 1);
  tt.feed("\033[?1049l");
  EXPECT_EQ(tt.text().substr(0, 21), "main text that wraps\n");
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ReflowTest, ManyResizesAndBackChangeNothing) {
  TestTerm tt(80, 24), ref(80, 24);
  std::string s;
  for (int i = 0; i < 50; i++)
    s += "\033[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " " + std::string(i * 3, 'z') + "\r\n";
  s += "prompt$ \0337";
  tt.feed(s);
  ref.feed(s);
  engineState().g_reflow_all = 1;
  for (int i = 0; i < 60; i++) term_resize(&tt.t, 20 + (i * 37) % 150, 5 + (i * 11) % 40);
  term_resize(&tt.t, 80, 24);
  engineState().g_reflow_all = 0;
  EXPECT_EQ(term_compare(&ref.t, &tt.t), "");
}

TEST(ReflowTest, LineEndingAtARowEndKeepsTheCursorOnItsLastCharacter) {
  // 200 letters re-cut to 50 columns end exactly at a row's end: the cursor stays on the
  // last letter with its wrap pending, so typing continues the line.
  TestTerm tt(80, 24);
  tt.feed(std::string(200, 'a'));
  ASSERT_EQ(tt.t.cx, 40);
  term_resize(&tt.t, 50, 24);
  EXPECT_EQ(tt.t.cy, 3);
  EXPECT_EQ(tt.t.cx, 49);
  EXPECT_EQ(tt.t.wrap_next, 1);
  term_resize(&tt.t, 80, 24);  // the round trip returns the cursor to its character
  EXPECT_EQ(tt.t.cy, 2);
  EXPECT_EQ(tt.t.cx, 40);
  EXPECT_EQ(tt.t.wrap_next, 0);
  term_resize(&tt.t, 50, 24);
  tt.feed("XYZ");
  term_resize(&tt.t, 80, 24);
  std::string row2(40, 'a'), want(200, 'a');
  row2 += "XYZ";
  want += "XYZ\n";
  EXPECT_EQ(tt.row(2), row2);
  EXPECT_EQ(tt.text().substr(0, 204), want);
  EXPECT_EQ(tt.t.cy, 2);
  EXPECT_EQ(tt.t.cx, 43);
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ReflowTest, NarrowingKeepsAsManyRowsAsFitAboveTheCursor) {
  // A screen of wrapped output with the prompt on the last row, narrowed and lowered: the
  // prompt stays on the last row under the newest output.
  TestTerm tt(195, 40);
  std::string out;
  for (int i = 0; i < 30; i++) {
    out.append(240, static_cast<char>('a' + i % 26));
    out += "\r\n";
  }
  tt.feed(out + "$ ");
  term_resize(&tt.t, 112, 28);
  EXPECT_EQ(tt.t.cy, 27);
  EXPECT_EQ(tt.t.cx, 2);
  EXPECT_EQ(tt.row(27), "$");
  EXPECT_EQ(tt.row(26), std::string(16, 'd'));  // 240 = 112 + 112 + 16
  EXPECT_EQ(tt.row(0), std::string(112, 'v'));  // the last nine lines, three rows each
  EXPECT_EQ(term_check(&tt.t), "");
}
