/*
 * Feeds control sequences to a terminal and checks what they leave behind: answer bytes, cell
 * colours, cursor position, row text, history count and mode fields. The table tests build a new
 * TestTerm for each case, so no mode or cursor carries over, and print the bytes on a mismatch.
 * Other tests keep one terminal across feeds because the state left by the earlier feed matters.
 * The look and the readback switch live in the process-wide engineState(), so tests that change
 * them put them back.
 */
#include <gtest/gtest.h>

#include "test_util.h"

TEST(CsiTest, Answers) {
  // Size answers come from 24 rows by 80 columns of 8 by 16 pixel cells: 24 × 16 = 384 high, 80 ×
  // 8 = 640 wide. In origin mode the cursor report counts from the region's top, so screen row 5
  // answers as 1.
  struct {
    const char* bytes;
    // Empty means the request must stay silent. In a mode answer the last number is 1 for set, 2
    // for reset, 0 for not recognised.
    const char* answer;
  } cases[] = {
      {"\033[c", "\033[?62;22c"},
      {"\033[0c", "\033[?62;22c"},
      {"\033[1c", ""},
      {"\033Z", "\033[?62;22c"},
      {"\033[>c", "\033[>0;10;1c"},
      {"\033[>q", "\033P>|Vexmoor(0.1.0)\033\\"},
      {"\033[>1q", ""},
      {"\033[5n", "\033[0n"},
      {"\033[3;5H\033[6n", "\033[3;5R"},
      {"\033[?2026$p\033[?2026h\033[?2026$p", "\033[?2026;2$y\033[?2026;1$y"},
      {"\033[?1048$p\033[?12$p\033[?7777$p", "\033[?1048;0$y\033[?12;2$y\033[?7777;0$y"},
      {"\033[?1003h\033[?1003$p\033[?1000$p", "\033[?1003;1$y\033[?1000;2$y"},
      {"\033[4h\033[4$p\033[20$p\033[3$p\033[30$p", "\033[4;1$y\033[20;2$y\033[3;2$y\033[30;0$y"},
      {"\033[?1049h\033[?1049$p\033[?47$p", "\033[?1049;1$y\033[?47;1$y"},
      {"\033[14t\033[16t\033[18t", "\033[4;384;640t\033[6;16;8t\033[8;24;80t"},
      {"\033[?996n", "\033[?997;1n"},
      {"\033[5;24r\033[?6h\033[1;1H\033[6n", "\033[1;1R"},
      {"\033[2;1;1;1;1;2*y", ""},
      {"\033[<u\033[=1u\033[?u", ""},
  };
  for (auto c : cases) {
    TestTerm tt;
    tt.feed(c.bytes);
    EXPECT_EQ(tt.take(), c.answer) << c.bytes;
  }
}

TEST(CsiTest, SchemeReportFollowsTheLook) {
  TermLook saved = engineState().g_term_look;
  engineState().g_term_look.background = 0xFFFFFF;
  TestTerm tt;
  tt.feed("\033[?996n");
  EXPECT_EQ(tt.take(), "\033[?997;2n");
  engineState().g_term_look.background = 0x000000;
  tt.feed("\033[?996n");
  EXPECT_EQ(tt.take(), "\033[?997;1n");
  // EXPECT_EQ doesn't end the test on a mismatch, so this restore still runs.
  engineState().g_term_look = saved;
}

TEST(CsiTest, ChecksumNeedsPermission) {
  TestTerm tt;
  tt.feed("AB\033[2;1;1;1;1;2*y");
  EXPECT_EQ(tt.take(), "");
  engineState().g_allow_readback = 1;
  // The sum of A and B is 0x41 + 0x42 = 0x83, and its 16-bit negation is FF7D. The second request
  // leaves top and left empty, which count as 1, so both give the same checksum.
  tt.feed("\033[2;1;1;1;1;2*y\033[7;1;;;1;2*y");
  engineState().g_allow_readback = 0;
  EXPECT_EQ(tt.take(), "\033P2!~FF7D\033\\\033P7!~FF7D\033\\");
}

// Palette numbers keep their low 8 bits (300 becomes 44), and 95 is bright entry 95 - 90 + 8 = 13.
// Colour arguments must be consumed even when the colour isn't used: the 1 in 38;7;1 must not turn
// on bold, while the 1 after 58;5;3 must.
TEST(CsiTest, Rendition) {
  struct {
    const char* bytes;
    uint32_t fg, bg;
    uint8_t attr;
  } cases[] = {
      {"\033[31;1mx", TERM_PALETTE + 1, 0, ATTR_BOLD},
      {"\033[38:2::10:20:30mx", TERM_RGB | 0x0A141E, 0, 0},
      {"\033[38;2;10;20;30mx", TERM_RGB | 0x0A141E, 0, 0},
      {"\033[38:2:10:20:30mx", TERM_RGB | 0x0A141E, 0, 0},
      {"\033[38;7;1mx", 0, 0, 0},
      {"\033[38;5;300;48;5;4mx", TERM_PALETTE + 44, TERM_PALETTE + 4, 0},
      {"\033[4:3mx", 0, 0, ATTR_UNDERLINE},
      {"\033[4m\033[4:0mx", 0, 0, 0},
      {"\033[1;2;3;5;7;8;9;22mx", 0, 0, ATTR_ITALIC | ATTR_BLINK | ATTR_INVERSE | ATTR_HIDDEN | ATTR_STRIKE},
      {"\033[95;105mx", TERM_PALETTE + 13, TERM_PALETTE + 13, 0},
      {"\033[31;41m\033[39;49mx", 0, 0, 0},
      {"\033[58;5;3;1mx", 0, 0, ATTR_BOLD},
      {"\033[1m\033[mx", 0, 0, 0},
  };
  for (auto c : cases) {
    TestTerm tt;
    tt.feed(c.bytes);
    EXPECT_EQ(tt.cell(0, 0).fg, c.fg) << c.bytes;
    EXPECT_EQ(tt.cell(0, 0).bg, c.bg) << c.bytes;
    EXPECT_EQ(tt.cell(0, 0).attr, c.attr) << c.bytes;
  }
}

TEST(CsiTest, CursorMovesStayOnScreen) {
  struct {
    const char* bytes;
    // Zero-based, while the sequences count from 1: 3;4H then 2E goes from row index 2 to 4 and
    // returns to column 0.
    int y, x;
  } cases[] = {
      {"\033[1;11H\033[200C", 0, 79},
      {"\033[1;11H\033[200D", 0, 0},
      {"\033[999;999H", 23, 79},
      {"\033[5;10r\033[7H\033[20A", 4, 0},  // stops at the region top
      {"\033[5;10r\033[3H\033[20A", 0, 0},  // above the region: row 0
      {"\033[5;10r\033[7H\033[20B", 9, 0},
      {"\033[5;10r\033[12H\033[20B", 23, 0},
      {"\033[5;3r\033[7;7H", 6, 6},  // 5 is not below 3: nothing
      {"\033[7;7H\033[5;24r", 0, 0},
      {"\033[5;24r\033[?6h\033[1;1H", 4, 0},
      {"\033[5;24r\033[?6h\033[99;1H", 23, 0},
      {"\033[10G\033[3e", 3, 9},
      {"\033[5d", 4, 0},
      {"\033[3;4H\033[2E", 4, 0},
      {"\033[3;4H\033[2F", 0, 0},
  };
  for (auto c : cases) {
    TestTerm tt;
    tt.feed(c.bytes);
    EXPECT_EQ(tt.t.cy, c.y) << c.bytes;
    EXPECT_EQ(tt.t.cx, c.x) << c.bytes;
  }
}

TEST(CsiTest, RepeatAndPendingWrap) {
  TestTerm tt;
  tt.feed("x\033[3b");
  EXPECT_EQ(tt.row(0), "xxxx");
  // The line feed clears the remembered character, so the repeat prints nothing.
  tt.feed("\n\033[b");
  EXPECT_EQ(tt.row(1), "");
  TestTerm w(5, 2);
  // Five letters fill the row and leave a wrap pending; a colour change must keep it, a cursor
  // move must drop it.
  w.feed("abcde\033[m");
  EXPECT_EQ(w.t.wrap_next, 1);
  w.feed("\033[C");
  EXPECT_EQ(w.t.wrap_next, 0);
}

TEST(CsiTest, EraseAndHistory) {
  TestTerm tt(10, 2);
  tt.feed("a\nb\nc\nd");
  // Four lines on two rows push two into history; without them the later checks would prove
  // nothing.
  ASSERT_EQ(tt.t.hist_count, 2);
  tt.feed("\033[2J");
  EXPECT_EQ(tt.t.hist_count, 2);
  EXPECT_EQ(tt.row(0), "");
  tt.feed("\033[?1049h\033[3J");
  EXPECT_EQ(tt.t.hist_count, 2);
  tt.feed("\033[?1049l\033[3J");
  EXPECT_EQ(tt.t.hist_count, 0);
  TestTerm el(10, 1);
  // Column 5 is index 4, and the erase includes the cursor's cell, so five blanks remain before f.
  el.feed("abcdefghij\033[5G\033[1K");
  EXPECT_EQ(el.row(0), "     fghij");
  el.feed("\033[0K");
  EXPECT_EQ(el.row(0), "");
}

TEST(CsiTest, AlternateScreens) {
  TestTerm tt(10, 3);
  tt.feed("main\033[2;3H\033[?1049h");
  EXPECT_EQ(tt.t.alt, 1);
  EXPECT_EQ(tt.row(0), "");
  tt.feed("alt\033[?1049l");
  EXPECT_EQ(tt.t.alt, 0);
  EXPECT_EQ(tt.row(0), "main");
  EXPECT_EQ(tt.t.cy, 1);
  EXPECT_EQ(tt.t.cx, 2);
  TestTerm k(10, 3);
  k.feed("\033[?47hkeep\033[?47l\033[?47h");
  EXPECT_EQ(k.row(0), "keep");
  // Entering through 1047 keeps the old text; leaving through it erases the alternate screen, so
  // the next entry finds it empty.
  k.feed("\033[?47l\033[?1047h");
  EXPECT_EQ(k.row(0), "keep");
  k.feed("\033[?1047l\033[?1047h");
  EXPECT_EQ(k.row(0), "");
}

TEST(CsiTest, InsertDeleteAndShift) {
  struct {
    // The wide character's literal is split because a hex escape would otherwise take the letters
    // abc as further digits.
    const char* bytes;
    const char* row;
  } cases[] = {
      {"abcdef\033[3G\033[2P", "abef"},
      {"abcdef\033[3G\033[2@", "ab  cdef"},
      {"abcdef\033[3G\033[2X", "ab  ef"},
      {"abcdef\033[3G\033[2'}", "ab  cdef"},
      {"abcdef\033[3G\033[2'~", "abef"},
      {"abcdef\033[2 @", "cdef"},
      {"abcdef\033[2 A", "  abcdef"},
      {"abcdef\033[1G\033[4h12\033[4l3", "123bcdef"},
      {"\xe4\xb8\x80"
       "abc\033[2G\033[P",
       " abc"},
  };
  for (auto c : cases) {
    TestTerm tt(10, 2);
    tt.feed(c.bytes);
    EXPECT_EQ(tt.row(0), c.row) << c.bytes;
    // Edits can cut a wide character in half, so the whole model is checked as well as the text.
    EXPECT_EQ(term_check(&tt.t), "") << c.bytes;
  }
}

TEST(CsiTest, ModesAndResets) {
  TestTerm tt;
  tt.feed("\033[?1000h\033[?1002l");
  EXPECT_EQ(tt.t.mouse, 0);
  tt.feed("\033[?1h\033[?2004h\033[?1004h\033[?1006h\033[?2031h\033[?25l\033[3;4H");
  EXPECT_EQ(tt.t.app_cursor, 1);
  EXPECT_EQ(tt.t.cursor_on, 0);
  // The soft reset restores modes but leaves the theme notification, text and cursor alone: x
  // starts at 3 and two letters make it 5.
  tt.feed("ab\033[!p");
  EXPECT_EQ(tt.t.cursor_on, 1);
  EXPECT_EQ(tt.t.app_cursor, 0);
  EXPECT_EQ(tt.t.bracketed, 0);
  EXPECT_EQ(tt.t.theme_notify, 1);
  EXPECT_EQ(tt.t.cy, 2);
  EXPECT_EQ(tt.t.cx, 5);
  EXPECT_EQ(tt.row(2), "   ab");
  struct {
    const char* bytes;
    // Blinking and steady styles share a shape. The last two cases set another shape first, so 0
    // can't just be the initial value.
    int shape;
  } shapes[] = {{"\033[3 q", 1}, {"\033[6 q", 2}, {"\033[6 q\033[ q", 0}, {"\033[4 q\033[2 q", 0}};
  for (auto s : shapes) {
    TestTerm c;
    c.feed(s.bytes);
    EXPECT_EQ(c.t.cursor_shape, s.shape) << s.bytes;
  }
  TestTerm sync;
  sync.feed("\033[?2026h");
  EXPECT_EQ(sync.t.sync, 1);
}
