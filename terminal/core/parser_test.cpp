#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Feeds the bytes one at a time, so every sequence is split across feeds.
void feed_bytewise(TestTerm& tt, std::string_view s) {
  for (char c : s) vt_feed(&tt.t, &c, 1);
}

}  // namespace

TEST(ParserTest, Utf8WholeAndSplit) {
  struct {
    const char* bytes;
    const char* shown;
  } cases[] = {
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xc3"
       "A",
       "\xef\xbf\xbd"
       "A"},
      {"\xc0\x80", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd"},
      {"\xc2\x85", ""},
      {"\x80x", "\xef\xbf\xbdx"},
      {"\xf8", "\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd"},
  };
  for (auto c : cases) {
    TestTerm whole(20, 2), split(20, 2);
    whole.feed(c.bytes);
    feed_bytewise(split, c.bytes);
    EXPECT_EQ(whole.row(0), c.shown) << c.bytes;
    EXPECT_EQ(split.row(0), c.shown) << c.bytes;
    EXPECT_EQ(term_compare(&whole.t, &split.t), "") << c.bytes;
  }
}

TEST(ParserTest, FastPathsMatchGeneralPath) {
  // The same bytes fed whole (fast paths) and byte by byte (general path) give the same Term.
  std::string s = "plain ascii \xe4\xb8\x80\xe4\xb8\x80 wide \xc3\xa9 \xf0\x9f\x98\x80 \033[31mred\033[m ";
  for (int i = 0; i < 12; i++) s += s.substr(0, 40);
  TestTerm whole(17, 5), split(17, 5);
  whole.feed(s);
  feed_bytewise(split, s);
  EXPECT_EQ(term_compare(&whole.t, &split.t), "");
  EXPECT_EQ(term_check(&whole.t), "");
}

TEST(ParserTest, OversizedOscIsDroppedAndParsingGoesOn) {
  TestTerm tt;
  std::string big = "\033]0;" + std::string(5 << 20, 'a') + "\a";
  tt.feed(big);
  EXPECT_STREQ(tt.t.title, "");
  tt.feed("\033[cok");
  EXPECT_EQ(tt.take(), "\033[?62;22c");
  EXPECT_EQ(tt.row(0), "ok");
}

TEST(ParserTest, OscTerminators) {
  for (const char* s : {"\033]0;title\a", "\033]0;title\033\\"}) {
    TestTerm tt;
    tt.feed(s);
    EXPECT_STREQ(tt.t.title, "title");
  }
  TestTerm tt;
  tt.feed("\033[1m\033]0;title\033[mx");  // ESC ends the string, then [m is SGR
  EXPECT_STREQ(tt.t.title, "title");
  EXPECT_EQ(tt.cell(0, 0).attr, 0);
}

TEST(ParserTest, BrokenControlSequences) {
  TestTerm bad;
  bad.feed(
      "\033[2\x80J"
      "x");  // a high byte inside: not executed
  EXPECT_EQ(bad.row(0), "x");
  TestTerm can;
  can.feed(
      "ab\033[1\x18"
      "Kc");  // CAN abandons it
  EXPECT_EQ(can.row(0), "abKc");
  TestTerm bel;
  bel.feed("\033[3\aCx");  // BEL rings and the sequence goes on
  EXPECT_EQ(bel.t.bell, 1);
  EXPECT_EQ(bel.t.cx, 4);
}

TEST(ParserTest, CharacterSets) {
  TestTerm tt;
  tt.feed("\033(0q\033(Bq\033)0\x0eq\x0fq");
  EXPECT_EQ(tt.row(0), "\xe2\x94\x80q\xe2\x94\x80q");
}

TEST(ParserTest, AlignmentPattern) {
  TestTerm tt(4, 2);
  tt.feed("\033[2;2r\033[2;3H\033#8");
  EXPECT_EQ(tt.row(0), "EEEE");
  EXPECT_EQ(tt.row(1), "EEEE");
  EXPECT_EQ(tt.t.cx, 0);
  EXPECT_EQ(tt.t.cy, 0);
  EXPECT_EQ(tt.t.bottom, 1);
}

TEST(ParserTest, StringsAreSwallowed) {
  TestTerm tt;
  tt.feed("\033Pq#0;1;2\033\\a\033_Gi=1;AAAA\ab");
  EXPECT_EQ(tt.row(0), "ab");
  EXPECT_EQ(tt.take(), "");
  EXPECT_EQ(tt.t.gfx.nimages, 0);
}

TEST(ParserTest, FullResetKeepsHistoryAndFolder) {
  TestTerm tt(10, 2);
  tt.feed("a\nb\nc\n\033]7;file://h/x\a\033]0;t\a\033[?1h\033[5;1r\033[31m\033cz");
  EXPECT_EQ(tt.t.hist_count, 2);
  EXPECT_STREQ(tt.t.cwd, "/x");
  EXPECT_STREQ(tt.t.title, "");
  EXPECT_EQ(tt.t.app_cursor, 0);
  EXPECT_EQ(tt.cell(0, 0).fg, 0u);
  EXPECT_EQ(tt.row(0), "z");
  EXPECT_EQ(tt.row(1), "");
}

TEST(ParserTest, AnswersCaptureForSelfTests) {
  TestTerm tt;
  engineState().g_term_reply_backend = 1;
  tt.feed("\033[5n\033]52;c;aGk=\a");
  engineState().g_term_reply_backend = 0;
  EXPECT_STREQ(engineState().g_unit_reply, "\033[0n");
  EXPECT_EQ(tt.replies, "");
  EXPECT_EQ(tt.clip_writes, 0);
}
