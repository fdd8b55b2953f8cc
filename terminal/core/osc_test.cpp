/*
 * Feeds raw escape sequences to a TestTerm and checks what they leave behind: fields of the
 * terminal, replies collected by take(), and clipboard writes. The bytes go through the parser, so
 * terminators and control bytes are tested together with the handlers. Engine and chat state is
 * shared between tests, so a test that changes the clock, the look or the mount root puts it back
 * at its end.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/codec.h"
#include "test_util.h"

namespace {

// Stands in for the engine clock, so the spinner test can step time by hand.
uint32_t g_fake_now = 1000;
uint32_t fake_clock() { return g_fake_now; }

}  // namespace

TEST(OscTest, TitleAndSpinner) {
  engineState().g_term_clock = fake_clock;
  TestTerm tt;
  tt.feed("\033]0;x\a");
  EXPECT_STREQ(tt.t.title, "x");
  EXPECT_EQ(tt.t.spin_cp, 0u);
  g_fake_now = 1000;
  tt.feed("\033]0;\xe2\xa0\x8b build\a");  // U+280B
  // 500 ticks after the first glyph is within the 1499 limit, so the run grows to 2.
  g_fake_now = 1500;
  tt.feed("\033]2;\xe2\xa0\x99 build\a");  // U+2819
  EXPECT_EQ(tt.t.spin_count, 2u);
  g_fake_now = 1600;
  tt.feed("\033]2;\xe2\xa0\x99 build\a");  // the same glyph changes nothing
  EXPECT_EQ(tt.t.spin_count, 2u);
  // The last change was at 1500, since the repeat at 1600 did not move the tick. The gap is 2200,
  // so the count starts again at 1.
  g_fake_now = 3700;
  tt.feed("\033]2;\xe2\xa0\xb9 build\a");
  EXPECT_EQ(tt.t.spin_count, 1u);
  tt.feed("\033]2;done\a");
  EXPECT_EQ(tt.t.spin_cp, 0u);
  EXPECT_EQ(tt.t.spin_count, 0u);
  // Later tests must not see the fake clock.
  engineState().g_term_clock = nullptr;
}

TEST(OscTest, TitleIsCutAt255Utf16Units) {
  TestTerm tt;
  std::string s = "\033]0;";
  for (int i = 0; i < 200; i++) s += "\xf0\x9f\x98\x80";  // two units each
  s += "\a";
  tt.feed(s);
  // 127 emoji take 254 units and a 128th would need 256, so the title ends after 127 characters of
  // four bytes each.
  EXPECT_EQ(strlen(tt.t.title), 127u * 4);
}

TEST(OscTest, FolderProgressAndNotifications) {
  struct {
    const char* bytes;
    const char* cwd;
    int progress, bell;
  } cases[] = {
      {"\033]7;file://host/home/me/a%20b\a", "/home/me/a b", 0, 0},
      {"\033]7;/home/me\a", "", 0, 0},
      {"\033]7;file://host\a", "", 0, 0},
      {"\033]9;9;\"C:\\Users\\me\"\033\\", "C:\\Users\\me", 0, 0},
      {"\033]9;4;3;50\033\\", "", 3, 0},
      {"\033]9;1;x\033\\", "", 0, 0},
      {"\033]9;Build done\033\\", "", 0, 1},
      {"\033]99;i=1;hello\033\\", "", 0, 1},
      {"\033]99;hello\033\\", "", 0, 0},
      {"\033]777;notify;a;b\033\\", "", 0, 1},
      {"\033]1;icon\a", "", 0, 0},
      {"\033]7;file://h/50%\a", "/50%", 0, 0},
  };
  for (auto c : cases) {
    // A fresh terminal for each row keeps a bell or folder from carrying over to the next.
    TestTerm tt;
    tt.feed(c.bytes);
    EXPECT_STREQ(tt.t.cwd, c.cwd) << c.bytes;
    EXPECT_EQ(tt.t.progress, c.progress) << c.bytes;
    EXPECT_EQ(tt.t.bell, c.bell) << c.bytes;
  }
}

TEST(OscTest, ColourQueries) {
  TermLook saved = engineState().g_term_look;
  engineState().g_term_look.background = 0x1E1E2E;
  TestTerm tt;
  tt.feed("\033]11;?\033\\\033]10;?\a\033]11;#000000\033\\");
  EXPECT_EQ(tt.take(), "\033]11;rgb:1e1e/1e1e/2e2e\033\\\033]10;rgb:ebeb/dbdb/b2b2\033\\");
  engineState().g_term_look = saved;
}

TEST(OscTest, Hyperlinks) {
  TestTerm tt;
  tt.feed("\033]8;id=1;https://example.test/\033\\ab\033]8;;\033\\c");
  ASSERT_NE(tt.cell(0, 0).link, 0);
  EXPECT_STREQ(tt.t.links[tt.cell(0, 0).link - 1], "https://example.test/");
  EXPECT_EQ(tt.cell(0, 1).link, tt.cell(0, 0).link);
  EXPECT_EQ(tt.cell(0, 2).link, 0);
  TestTerm ring;
  // The last link, number 4096, wraps round to slot 0, so the pen holds 1 again and the first
  // target has been replaced.
  for (int i = 0; i < 4097; i++) ring.feed("\033]8;;u" + std::to_string(i) + "\a");
  EXPECT_EQ(ring.t.pen.link, 1);
  EXPECT_STREQ(ring.t.links[0], "u4096");
}

TEST(OscTest, Clipboard) {
  TestTerm tt;
  // A query gives neither a write nor a reply.
  tt.feed("\033]52;c;?\033\\");
  EXPECT_EQ(tt.clip_writes, 0);
  EXPECT_EQ(tt.take(), "");
  tt.feed("\033]52;c;aGk=\033\\");
  EXPECT_EQ(tt.clip, "hi");
  // The parser drops the newline inside the string, while the space reaches the decoder, which
  // skips it.
  tt.feed("\033]52;c;a G\nk\a");
  EXPECT_EQ(tt.clip, "hi");
  // An empty payload is still a write, and it empties the clipboard; without a semicolon, as
  // below, there is none.
  tt.feed("\033]52;c;\a");
  EXPECT_EQ(tt.clip, "");
  EXPECT_EQ(tt.clip_writes, 3);
  tt.feed("\033]52\a");
  EXPECT_EQ(tt.clip_writes, 3);
}

TEST(OscTest, PromptMarks) {
  TestTerm tt;
  tt.feed("\033[?1049h\033]133;A\a\033[?1049l");
  EXPECT_EQ(tt.t.nmarks, 0);
  // Both prompts are on the same line, so they share one mark and no command is assumed.
  tt.feed("\033]133;A\a\033]133;A\a");
  EXPECT_EQ(tt.t.nmarks, 1);
  EXPECT_EQ(tt.t.cmd_seen, 0);
  tt.feed("\n\033]133;A\a");
  EXPECT_EQ(tt.t.nmarks, 2);
  EXPECT_EQ(tt.t.cmd_seen, 1);
  EXPECT_EQ(tt.t.marks[1], 1);
}

TEST(OscTest, ProgramStatus) {
  TestTerm tt;
  tt.feed("\033]7501;?\033\\");
  EXPECT_EQ(tt.take(), "\033]7501;?\033\\");
  // A report with an id changes the busy count but not the overall state.
  tt.feed("\033]7501;id=a:state=working\033\\");
  EXPECT_EQ(tt.t.ps_state, 0);
  EXPECT_EQ(tt.t.ps_busy, 1);
  tt.feed("\033]7501;id=a:state=done\033\\");
  EXPECT_EQ(tt.t.ps_busy, 0);
  // Encoding these eight bytes ends in '=', so this also checks that the padding survives the
  // key=value split. The tab must come out as a space.
  std::string msg = base::encodeBase64("line\tone");
  tt.feed("\033]7501;state=error:kind=build:progress=40:msg=" + msg + "\033\\");
  EXPECT_EQ(tt.t.ps_state, 5);
  EXPECT_EQ(tt.t.ps_pct, 40);
  EXPECT_STREQ(tt.t.ps_kind, "build");
  EXPECT_STREQ(tt.t.ps_msg, "line one");
  // The blocked id raises the busy count first, so the clear has something to remove.
  tt.feed("\033]7501;id=b:state=blocked\033\\\033]7501;state=clear\033\\");
  EXPECT_EQ(tt.t.ps_state, 0);
  EXPECT_STREQ(tt.t.ps_msg, "");
  EXPECT_EQ(tt.t.ps_busy, 0);
  EXPECT_EQ(tt.t.label_dirty, 1);
}

TEST(OscTest, ShellIntegration) {
  TestTerm tt;
  // The second key must not replace the first.
  tt.feed("\033]7700;key=k1\033\\\033]7700;key=k2\033\\");
  EXPECT_STREQ(tt.t.shell_key, "k1");
  tt.feed("\033]7700;claude-args=k1 --model x\033\\");
  EXPECT_STREQ(tt.t.claude_args, "--model x");
  EXPECT_EQ(tt.t.claude_args_ok, 1);
  tt.feed("\033]7700;claude-args=k9 --model x\033\\");
  EXPECT_STREQ(tt.t.claude_args, "k9 --model x");
  EXPECT_EQ(tt.t.claude_args_ok, 0);
  tt.feed("\033]7700;claude=?\033\\");
  EXPECT_STREQ(tt.t.claude_start, "");
  EXPECT_STREQ(tt.t.claude_id, "?");
  // "?" was already the current id, so the starting id stays empty when the real one arrives.
  tt.feed("\033]7700;claude=abc\033\\");
  EXPECT_STREQ(tt.t.claude_start, "");
  EXPECT_STREQ(tt.t.claude_id, "abc");
  // Turns mouse reporting on and the cursor off first, to show that the empty id undoes both.
  tt.feed("\033[?1000h\033[?25l\033]7700;claude=\033\\");
  EXPECT_EQ(tt.t.mouse, 0);
  EXPECT_EQ(tt.t.cursor_on, 1);
  EXPECT_EQ(tt.t.claude_seq, 3);
  tt.feed("\033]7700;cmd=make test\033\\");
  EXPECT_STREQ(tt.t.last_cmd, "make test");
  EXPECT_EQ(tt.t.cmd_seen, 1);
  // A relative path is ignored, so the root keeps its earlier value.
  tt.feed("\033]7700;mnt=x\033\\");
  EXPECT_STREQ(chatState().g_mnt_root, "/mnt/");
  tt.feed("\033]7700;mnt=/data/c/\033\\");
  EXPECT_STREQ(chatState().g_mnt_root, "/data/");
  // Six bytes include the NUL.
  memcpy(chatState().g_mnt_root, "/mnt/", 6);
}

TEST(OscTest, CapabilitiesAndChats) {
  TermLook saved = engineState().g_term_look;
  engineState().g_term_look.cell_w = 16;
  engineState().g_term_look.cell_h = 32;
  TestTerm tt;
  tt.feed("\033]7710;?\033\\");
  EXPECT_EQ(tt.take(), "\033]7710;v=1;caps=gfx,status,sessions;cell=16:32\033\\");
  engineState().g_term_look = saved;
  // A question alone is no report through the app channel; a list is.
  EXPECT_EQ(tt.t.app_channel, 0);
  // The second row is newer and must sort first, and its title holds a tab. The third has a
  // semicolon in its id and must be dropped.
  std::string list =
      "s2\tidle\t3\t100\tSecond chat\n"
      "s1\tworking\t1\t200\tFirst\tchat\n"
      "x;y\tidle\t2\t300\tbad id\n";
  tt.feed("\033]7710;self=s2;sessions=" + base::encodeBase64(list) + "\033\\");
  EXPECT_STREQ(tt.t.self_id, "s2");
  ASSERT_EQ(chatState().g_nchats, 2);
  EXPECT_STREQ(chatState().g_chats[0].id, "s1");
  EXPECT_STREQ(chatState().g_chats[0].title, "First chat");
  EXPECT_EQ(chatState().g_chats[0].time, 200);
  EXPECT_STREQ(chatState().g_chats[1].id, "s2");
  EXPECT_EQ(chatState().g_chats[1].number, 3);
  EXPECT_EQ(tt.t.label_dirty, 1);
  EXPECT_EQ(tt.t.app_channel, 1);
  // The space makes the id invalid, which clears self_id, and an empty list still replaces the old
  // one.
  tt.feed("\033]7710;self=a b;sessions=\033\\");
  EXPECT_STREQ(tt.t.self_id, "");
  EXPECT_EQ(chatState().g_nchats, 0);
}

TEST(OscTest, ProgramStatusWithoutFieldsClearsTheKind) {
  // A bare word carries no field: the state and kind it leaves are empty (and copying the
  // empty kind reads nothing).
  TestTerm tt;
  tt.feed("\033]7501;state=idle:kind=build\a");
  ASSERT_STREQ(tt.t.ps_kind, "build");
  tt.feed("\033]7501;working\a");
  EXPECT_EQ(tt.t.ps_state, 0);
  EXPECT_STREQ(tt.t.ps_kind, "");
  EXPECT_EQ(term_check(&tt.t), "");
}
