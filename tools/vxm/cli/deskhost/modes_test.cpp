#include <gtest/gtest.h>

#include "deskhost/host.h"

namespace vxm {
namespace {

TEST(DeskModes, ScanAndPreamble) {
  struct Case {
    std::vector<std::string> chunks;
    std::string preamble;
  } cases[] = {
      {{"\x1b[?1049h", "\x1b[?2004h"}, "\x1b[?1049h\x1b[?2004h"},
      {{"\x1b[?25l"}, "\x1b[?25l"},
      {{"\x1b[?25l", "x\x1b[?25h"}, ""},
      {{"\x1b[?1000;1006h"}, "\x1b[?1000h\x1b[?1006h"},
      {{"\x1b[?1000;1006h", "\x1b[?1003h"}, "\x1b[?1003h\x1b[?1006h"},
      // split sequences are recorded once their end arrives
      {{"ab\x1b", "[?1049h"}, "\x1b[?1049h"},
      {{"ab\x1b[", "?1049h"}, "\x1b[?1049h"},
      {{"\x1b[?10", "49h"}, "\x1b[?1049h"},
      // an unfinished sequence longer than 31 bytes is dropped, not carried
      {{"\x1b[?" + std::string(40, '1'), "h"}, ""},
      // untracked modes, non-private sequences and junk parameters
      {{"\x1b[?12h\x1b[4h\x1b[?;abc"}, ""},
      {{"\x1b[?7l\x1b[?1h"}, "\x1b[?1h\x1b[?7l"},
      // among colour changes and question marks of the text itself
      {{"what?\x1b[31mred?\x1b[0m\x1b[?2004h?", "\x1b[1;32m?\x1b[?25l\x1b"}, "\x1b[?25l\x1b[?2004h"},
      {{"?[?1049h", "\x1b?[?1049h"}, ""},
  };
  for (const auto& c : cases) {
    termModes m;
    for (const auto& ch : c.chunks) m.scan(ch);
    EXPECT_EQ(m.preamble(), c.preamble) << ::testing::PrintToString(c.chunks);
  }
}

TEST(DeskModes, RingTrimKeepsLineStartsAndScansWhatItDrops) {
  constexpr size_t max = 4194304;
  {
    replayRing r;
    std::string text(89, 'a');  // cut at 100, LF at 89
    text += '\n';
    text.append(max + 10, 'b');
    r.append(text);
    termModes m;
    ringTrim(r, max, m);
    EXPECT_EQ(r.size(), max);  // no LF after the cut: exactly the last max bytes
  }
  {
    replayRing r;
    std::string s(max + 100, 'x');
    s[110] = '\n';  // 10 bytes after the cut point
    r.append(s);
    termModes m;
    ringTrim(r, max, m);
    EXPECT_EQ(r.size(), max - 11);
    EXPECT_EQ(r.view(), std::string_view(s).substr(111));
  }
  {
    // An escape split over two trims is still recorded.
    replayRing r;
    termModes m;
    r.append(std::string(10, 'y') + "\x1b");
    ringTrim(r, 0, m);
    r.append("[?1049hzz");
    ringTrim(r, 0, m);
    EXPECT_EQ(m.preamble(), "\x1b[?1049h");
    EXPECT_EQ(r.size(), 0u);
  }
  {
    // Many small trims keep exactly the newest bytes and the storage bounded.
    replayRing r;
    termModes m;
    std::string all;
    for (int i = 0; i < 2000; i++) {
      std::string chunk = "line " + std::to_string(i) + "\n";
      all += chunk;
      r.append(chunk);
      ringTrim(r, 1000, m);
      ASSERT_LE(r.size(), 1000u);
      ASSERT_LE(r.buf.size(), 2100u);
    }
    EXPECT_EQ(all.substr(all.size() - r.size()), std::string(r.view()));
    EXPECT_EQ(r.view().substr(0, 5), "line ");
  }
}

TEST(DeskModes, ReplayTail) {
  EXPECT_EQ(xdReplayTail("abc\ndef", 0), "abc\ndef");
  EXPECT_EQ(xdReplayTail("abc\ndef", 7), "abc\ndef") << "nothing cut, nothing dropped";
  EXPECT_EQ(xdReplayTail("abc\ndef\nghi", 5), "ghi");
  EXPECT_EQ(xdReplayTail("abcdef", 3), "def");
}

}  // namespace
}  // namespace vxm
