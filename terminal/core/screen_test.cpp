/*
 * Drives the terminal engine with byte strings through TestTerm and checks what they leave behind:
 * cells, cursor, wrap flags, used lengths, tab stops and history. Several cases end with
 * term_check, where an empty string means the state is consistent. Escape sequences count rows and
 * columns from 1, while the fields and helpers read here count from 0, so CSI 3G puts the cursor
 * on column 2. Scrolling cases use very few rows, so that a line feed soon pushes a row into
 * history.
 */
#include <gtest/gtest.h>

#include "test_util.h"

TEST(ScreenTest, InitClampsAndSetsDefaults) {
  Term t;
  // One column and zero rows are raised to 2 and 1, so that both halves of a wide character have a
  // place in a row.
  ASSERT_EQ(term_init(&t, 1, 0), 1);
  EXPECT_EQ(t.cols, 2);
  EXPECT_EQ(t.rows, 1);
  term_free(&t);
  TestTerm tt(20, 5);
  EXPECT_EQ(tt.t.autowrap, 1);
  EXPECT_EQ(tt.t.cursor_on, 1);
  EXPECT_EQ(tt.t.reflow_width, 20);
  // On 20 columns the default stops are 0, 8 and 16.
  for (int x = 0; x < 20; x++) EXPECT_EQ(tt.t.tabstops[x], x % 8 == 0) << x;
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(ScreenTest, WideCharacterAtLastColumnWraps) {
  TestTerm tt(10, 3);
  // The digits fill columns 0 to 8. The character needs two columns but just column 9 is left, so
  // that cell becomes a filler, row 0 is marked as wrapped and the character lands on columns 0
  // and 1 of row 1.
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
  // With autowrap off there is no next row to move to: the wide character is dropped and the
  // cursor stays on column 9.
  off.feed("\033[?7l123456789\xe4\xb8\x80");
  EXPECT_EQ(off.row(0), "123456789");
  EXPECT_EQ(off.t.cy, 0);
  EXPECT_EQ(off.t.cx, 9);
}

// Filling the last column does not move the cursor down; it sets wrap_next, and the following
// printable character performs the wrap. A carriage return in between cancels it, so row 0 must
// not be marked as wrapped.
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
  // The two characters cover columns 0-1 and 2-3. After the carriage return, CSI C steps to column
  // 1, so x breaks up the first pair and its left half must turn into a plain space.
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

TEST(ScreenTest, CombiningMarkJoinsTheCharacterBefore) {
  TestTerm tt(10, 2);
  tt.feed("e\xcc\x81x");
  EXPECT_EQ(tt.row(0), "e\xcc\x81x");
  // Three code points but two columns: the mark does not advance the cursor.
  EXPECT_EQ(tt.t.cx, 2);
}

TEST(ScreenTest, HistoryRingKeepsNewest) {
  TestTerm tt(10, 1);
  std::string s;
  // With one row, each line feed pushes a line, 20001 in total. The ring holds 20000, so "0" falls
  // off and "1" becomes the oldest, while base_line still counts all 20001.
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
  // The view is a distance back from the live screen. Two more lines scroll in below it, so it
  // must grow from 10 to 12 to show the same text.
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
    // A single row makes the closing line feed push the text straight into history. The expected
    // lengths follow blank_looking, which tests background, underline, inverse and strike-through
    // but ignores bold.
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
  // The wrap value is more than a flag: it holds the row's width without the filler, here 3 of 4
  // columns. term_text uses it as the number of columns to write.
  EXPECT_EQ(term_hist_line(&tt.t, 0)->wrap, 3);
}

TEST(ScreenTest, NoHistoryFromRegionOrAlternateScreen) {
  TestTerm region(10, 5);
  // The region covers rows 1 to 4 and the cursor sits on its bottom row, so three line feeds
  // scroll the region. As it does not start at row 0, nothing may enter history.
  region.feed("\033[2;5r\033[5;1H\n\n\n");
  EXPECT_EQ(region.t.hist_count, 0);
  TestTerm alt(10, 2);
  alt.feed("\033[?1049h\n\n\n\n");
  EXPECT_EQ(alt.t.hist_count, 0);
}

TEST(ScreenTest, ClearSpanUsedLength) {
  TestTerm tt(10, 2);
  // The used length is the end of the row's written part. The red erase lies inside the six
  // letters and leaves it at 6; red blanks beyond it count as content, and a default-coloured
  // erase through the last column can lower it.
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
  // The literal is split because a hex escape takes every hex digit after it: joined, \x80ab would
  // be one escape. The cursor goes to column 1, the right half, so the insert breaks the pair into
  // blanks and moves a from column 2 to 3.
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
  // Column 19 is the last one, so the tab has nowhere to go.
  tt.feed("\033[20G\t");
  EXPECT_EQ(tt.t.cx, 19);
  // All stops are cleared and one is set at column 0; the back tab from column 3 must find it. The
  // next feed leaves a single stop at column 4, which a tab from column 0 must reach.
  tt.feed("\033[3g\r\033H\033[4G\033[Z");
  EXPECT_EQ(tt.t.cx, 0);
  tt.feed("\r\033[3g\033[5G\033H\r\t");
  EXPECT_EQ(tt.t.cx, 4);
}

TEST(ScreenTest, LongRotationsNeedNoTemporaryLimit) {
  TestTerm tt(4, 200);
  // The last line gets no line break, so nothing scrolls and row i holds the digit i % 10.
  // Inserting 150 rows at the top then moves row 0 to 150 and row 49, a "9", to 199.
  for (int i = 0; i < 200; i++) tt.feed(std::to_string(i % 10) + (i < 199 ? "\r\n" : ""));
  tt.feed("\033[H\033[150L");  // rotate 200 rows down by 150
  EXPECT_EQ(tt.row(150), "0");
  EXPECT_EQ(tt.row(199), "9");
  EXPECT_EQ(tt.row(0), "");
  EXPECT_EQ(term_check(&tt.t), "");
}

namespace {

std::string cell_text(const Term* t, const Cell& c) {
  // Sized for the longest cluster at four bytes per code point. The returned length sets the
  // string's end, so no NUL is needed.
  char e[TERM_CLUSTER_MAX * 4];
  return std::string(e, static_cast<size_t>(term_cell_utf8(t, c.cp, e)));
}

}  // namespace

TEST(ScreenTest, CombiningMarksStayWithTheCharacterBefore) {
  const std::string acute = "\xcc\x81", diaeresis = "\xcc\x88", cjk = "\xe4\xb8\x80";
  struct Case {
    const char* name;
    int cols;
    std::string bytes;
    std::string row0;  // the first row as copied
    int cx;            // the marks take no column
  } cases[] = {
      {"after letters", 20, "e" + acute + " a" + diaeresis, "e" + acute + " a" + diaeresis, 3},
      {"two marks on one letter", 20, "o" + acute + diaeresis + "x", "o" + acute + diaeresis + "x", 2},
      {"over a wide character", 20, cjk + acute + "z", cjk + acute + "z", 3},
      {"while a wrap is pending", 3, "abc" + acute, "abc" + acute, 2},
      {"at a row start there is nothing to join", 20, "\r" + acute + "q", "q", 1},
      {"a space takes a mark too", 20, " " + acute + "b", " " + acute + "b", 2},
      {"at most seven marks", 20, "a" + std::string() + acute + acute + acute + acute + acute + acute + acute + acute,
       "a" + acute + acute + acute + acute + acute + acute + acute, 1},
  };
  // A mark joins the cell before the cursor, or the last cell while a wrap is pending, without
  // triggering that wrap. The last case feeds eight marks and expects seven.
  for (const auto& c : cases) {
    TestTerm tt(c.cols, 3);
    tt.feed(c.bytes);
    EXPECT_EQ(selection(&tt.t, 0, 0, 0, c.cols - 1), c.row0) << c.name;
    EXPECT_EQ(tt.t.cx, c.cx) << c.name;
    EXPECT_EQ(term_check(&tt.t), "") << c.name;
  }
}

TEST(ScreenTest, CombiningMarksTravelWithTheirCells) {
  const std::string e_acute = "e\xcc\x81";
  TestTerm tt(6, 2);
  // After this feed, history holds the x line, row 0 holds the accented letter pushed to column 1
  // by the insert, and row 1 holds the line ending in z.
  tt.feed("x" + e_acute + "y\r\n" + e_acute + "\r\033[1@\r\n" + e_acute + "z");
  // Scrolled into history, shifted by an insert, kept through a reflow there and back.
  term_resize(&tt.t, 3, 2);
  term_resize(&tt.t, 6, 2);
  ASSERT_EQ(tt.t.hist_count, 1);
  EXPECT_EQ(cell_text(&tt.t, term_hist_line(&tt.t, 0)->cells[1]), e_acute);
  EXPECT_EQ(cell_text(&tt.t, tt.cell(0, 1)), e_acute);
  EXPECT_EQ(term_base_cp(&tt.t, tt.cell(1, 0).cp), uint32_t('e'));
  EXPECT_EQ(tt.text(), "x" + e_acute + "y\n " + e_acute + "\n" + e_acute + "z\n");
  size_t n = 0;
  char* clean = sel_text_clean(&tt.t, 0, 0, 2, 5, 40, &n);
  EXPECT_EQ(std::string(clean, n), "x" + e_acute + "y\r\n " + e_acute + "\r\n" + e_acute + "z");
  free(clean);
}

TEST(ScreenTest, CombiningMarkTableReusesEntriesNoCellHolds) {
  // More distinct marked characters than the table holds pass through a short history; the
  // ones still shown keep their marks.
  TestTerm tt(10, 2);
  // Gives every i used here its own text: i % 26 picks the letter, and i / 26 is spread over three
  // marks, five bits each. For i = 27 that is b with U+0301, U+0300 and U+0300. 70000 / 26 is
  // 2692, well within 15 bits.
  auto marked = [](int i) {
    std::string s(1, static_cast<char>('a' + i % 26));
    for (int k = 0; k < 3; k++) TestTerm::append(s, 0x300 + (i / 26 >> (k * 5) & 31));
    return s;
  };
  const int n = 70000;
  for (int i = 0; i < n; i++) tt.feed(marked(i) + "\r\n");
  // Without a line break the last two texts stay on the two rows. The newest history line is
  // therefore n - 2 and the oldest n - 1 - TERM_HIST.
  tt.feed(marked(n));
  EXPECT_EQ(cell_text(&tt.t, tt.cell(1, 0)), marked(n));
  EXPECT_EQ(cell_text(&tt.t, tt.cell(0, 0)), marked(n - 1));
  EXPECT_EQ(tt.hist(TERM_HIST - 1), marked(n - 2));
  EXPECT_EQ(cell_text(&tt.t, term_hist_line(&tt.t, 0)->cells[0]), marked(n - 1 - TERM_HIST));
}
