/*
 * Checks what comes out of a terminal: the replayable snapshot, the coloured dump, plain text and
 * selection text. The snapshot cases feed one terminal, replay its snapshot into a second of the
 * same size and look for differences; term_compare returns an empty string when there are none.
 * The copy cases compare exact strings, line breaks included.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "test_util.h"

namespace {

// A file that cannot be opened yields an empty string, which the caller's ASSERT_FALSE catches
// before two blank terminals could compare as equal.
std::string fixture(const char* name) {
  // Appended in place: g++ 12 warns falsely on `std::string(...) + "..."`.
  std::string path = TERM_TESTDATA;
  path += '/';
  path += name;
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Takes a non-const Term because term_snapshot may first carry out a pending reflow. The bytes are
// copied by length and the buffer is freed here.
std::string snapshot(Term* t) {
  StrBuf b{};
  term_snapshot(t, &b);
  std::string s(b.data ? b.data : "", b.len);
  sb_free(&b);
  return s;
}

std::string dump(const Term* t) {
  StrBuf b{};
  term_dump(t, &b);
  std::string s(b.data ? b.data : "", b.len);
  sb_free(&b);
  return s;
}

}  // namespace

TEST(SnapshotTest, FixturesRoundTrip) {
  for (const char* f : {"wrap200.vt", "pending.vt", "althist.vt", "tabs.vt", "region.vt", "ls.vt", "less.vt",
                        "curses.vt", "sgr.vt", "cjk.vt", "wrap.vt"}) {
    std::string bytes = fixture(f);
    ASSERT_FALSE(bytes.empty()) << f;
    TestTerm a;
    a.feed(bytes);
    EXPECT_EQ(term_check(&a.t), "") << f;
    TestTerm b;
    b.feed(snapshot(&a.t));
    EXPECT_EQ(term_compare(&a.t, &b.t), "") << f;
    // A snapshot of the copy is the same stream again.
    EXPECT_EQ(snapshot(&b.t), snapshot(&a.t)) << f;
  }
}

TEST(SnapshotTest, ReplayEqualsTheSourceCellForCell) {
  struct Case {
    const char* name;
    int cols, rows;
    std::string bytes;
  } cases[] = {
      {"coloured wrap point", 10, 3, "1\r\n2\r\n3\r\n4\r\n5\r\n\033[H\033[44mAAAAAAAAAAAA\033[m"},
      {"coloured wrap point, continuation full", 10, 3,
       "1\r\n2\r\n3\r\n4\r\n5\r\n\033[H\033[44m" + std::string(25, 'A') + "\033[m"},
      {"coloured wrap point, continuation blank", 10, 3, "1\r\n2\r\n3\r\n\033[H\033[41m          \033[m "},
      {"scroll left moves a wrap filler inward", 5, 2, "abcd\xe4\xb8\xadxyz\033[ @"},
      {"delete character moves a wrap filler inward", 5, 2, "abcd\xe4\xb8\xadxyz\033[1;1H\033[P"},
      {"column delete moves a wrap filler inward", 5, 2, "abcd\xe4\xb8\xadxyz\033[1;2H\033['~"},
      {"combining marks", 10, 3, "e\xcc\x81 a\xcc\x88\r\n\xe4\xb8\x80\xcc\x81\r\n\r\n0123456789\xcc\x81"},
  };
  // The wrap point cases make a scroll fill a row with colour, which the replay must not leave
  // behind. In the filler cases, 5 columns with "abcd" and a wide character leave a filler at the
  // edge, and the edit then moves it inward or removes the wide character from the next row's
  // start, as join_next has to handle.
  for (const auto& c : cases) {
    TestTerm a(c.cols, c.rows);
    a.feed(c.bytes);
    ASSERT_EQ(term_check(&a.t), "") << c.name;
    TestTerm b(c.cols, c.rows);
    b.feed(snapshot(&a.t));
    EXPECT_EQ(term_compare(&a.t, &b.t), "") << c.name;
    EXPECT_EQ(snapshot(&b.t), snapshot(&a.t)) << c.name;
  }
}

TEST(SnapshotTest, WrappedLineHasNoBreak) {
  TestTerm a;
  // At 80 columns this fills two rows and 40 cells of a third. The 200 letters must appear in the
  // stream unbroken, so that the receiver wraps by itself and sets the flags on rows 0 and 1.
  a.feed(std::string(200, 'a'));
  std::string s = snapshot(&a.t);
  EXPECT_NE(s.find(std::string(200, 'a')), std::string::npos);
  TestTerm b;
  b.feed(s);
  EXPECT_EQ(b.t.wrapped[0][0], 1);
  EXPECT_EQ(b.t.wrapped[0][1], 1);
  EXPECT_EQ(b.t.wrapped[0][2], 0);
  EXPECT_EQ(b.row(2), std::string(40, 'a'));
}

TEST(SnapshotTest, PendingWrapIsRebuilt) {
  TestTerm a(10, 3);
  a.feed("\033[31m0123456789");
  ASSERT_EQ(a.t.wrap_next, 1);
  TestTerm b(10, 3);
  b.feed(snapshot(&a.t));
  EXPECT_EQ(b.t.wrap_next, 1);
  EXPECT_EQ(b.t.cx, 9);
  // The flag alone could be misleading; one more character proves that the wrap is really pending,
  // as it lands on row 1 and marks row 0 as wrapped.
  b.feed("x");
  EXPECT_EQ(b.row(1), "x");
  EXPECT_EQ(b.t.wrapped[0][0], 1);
}

TEST(SnapshotTest, AlternateScreenOverHistory) {
  TestTerm a(20, 4);
  for (int i = 0; i < 10; i++) a.feed("line " + std::to_string(i) + "\r\n");
  // The main cursor is on row 1, column 2 when the alternate screen is entered. Leaving that
  // screen in the copy must bring it back there, which shows that the snapshot carried the saved
  // position.
  a.feed("\033[2;3H\033[?1049h\033[Hfull\033[3;5H");
  TestTerm b(20, 4);
  b.feed(snapshot(&a.t));
  EXPECT_EQ(term_compare(&a.t, &b.t), "");
  b.feed("\033[?1049l");
  EXPECT_EQ(b.t.cy, 1);
  EXPECT_EQ(b.t.cx, 2);
  EXPECT_EQ(b.t.hist_count, a.t.hist_count);
}

TEST(SnapshotTest, TabStopsOnlyWhenCustom) {
  TestTerm a;
  EXPECT_EQ(snapshot(&a.t).find("\033[3g"), std::string::npos);
  // Sets a stop at column 3, which is not a multiple of 8, so the stream now has to clear and
  // rebuild the stops.
  a.feed("\033[1;4H\033H");
  EXPECT_NE(snapshot(&a.t).find("\033[3g"), std::string::npos);
}

TEST(SnapshotTest, LinksAndColoursSurvive) {
  TestTerm a;
  a.feed("\033]8;;https://a.test/\033\\\033[1;38;2;1;2;3mab\033]8;;\033\\\033[0;48;5;200mc");
  TestTerm b;
  b.feed(snapshot(&a.t));
  EXPECT_EQ(term_compare(&a.t, &b.t), "");
  // Link numbers start at 1 and zero means none, hence the check before the index is lowered by
  // one.
  ASSERT_NE(b.cell(0, 0).link, 0);
  EXPECT_STREQ(b.t.links[b.cell(0, 0).link - 1], "https://a.test/");
  EXPECT_EQ(b.cell(0, 2).bg, TERM_PALETTE + 200);
}

TEST(SnapshotTest, DumpKeepsTheLast3000Lines) {
  TestTerm a(40, 10);
  std::string s;
  for (int i = 0; i < 10000; i++) s += "\033[32mrow " + std::to_string(i) + "\033[m\r\n";
  s += "\033]8;;https://x.test/\033\\last\033]8;;\033\\\r\n\033[3;1H";  // cursor above the last text
  a.feed(s);
  std::string d = dump(&a.t);
  size_t lines = 0;
  // Counts line breaks, one for each dumped line because no row here wraps.
  for (size_t p = 0; (p = d.find("\r\n", p)) != std::string::npos; p += 2) lines++;
  EXPECT_EQ(lines, 3000u);
  EXPECT_EQ(d.find("https://"), std::string::npos);
  EXPECT_NE(d.find("\033[0;38;5;2mrow"), std::string::npos);
  // The cursor row (screen row 2) is lower than the last text row: the dump ends there.
  std::string last = d.substr(d.rfind("\r\n", d.size() - 3) + 2);
  EXPECT_NE(last.find("row 9994"), std::string::npos) << last;
}

TEST(SnapshotTest, PlainText) {
  TestTerm a(10, 3);
  // The wide character, x and two spaces leave the cursor on row 2, column 5. Entering the
  // alternate screen keeps that position, hence the five spaces before ALT and the two empty rows
  // above it.
  a.feed("0123456789abc\r\n\xe4\xb8\x80x  \033[?1049hALT");
  EXPECT_EQ(a.text(), "\n\n     ALT\n");
  a.feed("\033[?1049l");
  EXPECT_EQ(a.text(), "0123456789abc\n\xe4\xb8\x80x\n");
}

TEST(SnapshotTest, SelectionText) {
  TestTerm a(10, 4);
  a.feed("0123456789abc\r\nsecond   \r\nthird");
  // Rows 0 and 1 are one soft-wrapped line, so no break appears between them. Starting at column 2
  // of row 1 gives just the c, and the blanks after "second" are dropped.
  EXPECT_EQ(selection(&a.t, 0, 0, 1, 9), "0123456789abc");
  EXPECT_EQ(selection(&a.t, 1, 2, 3, 9), "c\r\nsecond\r\nthird");
  EXPECT_EQ(selection(&a.t, 2, 0, 2, 2), "sec");
  EXPECT_EQ(selection(&a.t, 0, 5, 0, 9), "56789");
}

namespace {

std::string clean(TestTerm& tt, const std::string& bytes) {
  tt.feed(bytes);
  size_t n = 0;
  char* s = sel_text_clean(&tt.t, 0, 0, tt.t.base_line + tt.t.rows - 1, tt.t.cols - 1, tt.t.cols, &n);
  std::string out(s ? s : "", n);
  free(s);
  while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
  return out;
}

}  // namespace

TEST(CleanCopyTest, LeaderParagraphIsJoined) {
  TestTerm tt(40, 6);
  // Each line ends within 3 columns of the right edge; the continuation is indented to the
  // text after the leader.
  std::string out = clean(tt,
                          "\xe2\x8f\xba The quick brown fox jumps over the\r\n"
                          "  lazy dog and keeps running far away\r\n"
                          "  until the end.\r\n");
  // The leader, the indentation and both breaks are gone, and a single space joins the lines.
  EXPECT_EQ(out, "The quick brown fox jumps over the lazy dog and keeps running far away until the end.");
}

TEST(CleanCopyTest, SentenceEndFarFromTheEdgeKeepsItsBreak) {
  TestTerm tt(40, 6);
  // The first line stops at column 13 of 40, far from the edge, so its break counts as intended.
  // The leader and the indentation are still removed.
  std::string out = clean(tt, "\xe2\x8f\xba Short line.\r\n  Next line here.\r\n");
  EXPECT_EQ(out, "Short line.\r\nNext line here.");
}

TEST(CleanCopyTest, BoxTablesStayApart) {
  TestTerm tt(40, 6);
  std::string out = clean(tt,
                          "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90\r\n"
                          "\xe2\x94\x82 a  long table cell text here to the \xe2\x94\x82\r\n"
                          "\xe2\x94\x82 b  more table cell text here to th \xe2\x94\x82\r\n");
  // The table rows reach almost to the right edge, as joined paragraphs do, yet they keep their
  // breaks, their borders and the double spaces inside the cells.
  EXPECT_EQ(out,
            "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90\r\n"
            "\xe2\x94\x82 a  long table cell text here to the \xe2\x94\x82\r\n"
            "\xe2\x94\x82 b  more table cell text here to th \xe2\x94\x82");
}

TEST(CleanCopyTest, NumberedListItemsKeepTheirLines) {
  TestTerm tt(40, 8);
  std::string out = clean(tt,
                          "1. First item text that runs along to\r\n"
                          "   the edge and continues here\r\n"
                          "2. Second item that also runs to edge\r\n"
                          "   of the screen and continues\r\n");
  // Each continuation line joins its own item, while the next number starts a new line. Unlike the
  // leader above, the numbers stay in the text.
  EXPECT_EQ(out,
            "1. First item text that runs along to the edge and continues here\r\n"
            "2. Second item that also runs to edge of the screen and continues");
}
