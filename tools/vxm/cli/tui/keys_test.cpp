// The key reader over every dialect, cut anywhere.
#include <gtest/gtest.h>

#include "tui/keys.h"

namespace vxm {
namespace {

// r stays 0 and text empty because tKey's == compares all three fields, so a stray value in a
// parsed event fails the test.
tKey k(keyKind kind) { return tKey{kind, 0, {}}; }
tKey rune(int32_t r) { return tKey{keyRune, r, {}}; }
tKey txt(keyKind kind, std::string t) { return tKey{kind, 0, std::move(t)}; }

using Keys = std::vector<tKey>;

// Each row is one parseKeys call, and both halves of the answer are checked: bytes used without an
// event, such as the mouse report ending in "m", must be gone from the rest too. Button 68 shows
// the modifier mask: 68 & ~(4 | 8 | 16) is 64, still the wheel up.
TEST(TuiKeys, Table) {
  struct Case {
    std::string in;
    bool flush;
    Keys want;
    std::string rest;
  } cases[] = {
      {"\x1b", false, {}, "\x1b"},
      {"\x1b", true, {k(keyEsc)}, ""},
      {"\x1b[1;5A", false, {k(keyUp)}, ""},
      {"\x1b"
       "a",
       false,
       {rune('a')},
       ""},
      {"\x1b\x1b[B", false, {k(keyEsc), k(keyDown)}, ""},
      {"\x1b\r", false, {k(keyNewline)}, ""},
      {"\x1bOA\x1bOH\x1bOx", false, {k(keyUp), k(keyHome)}, ""},
      {"\x1bO", false, {}, "\x1bO"},
      {"\x1bO", true, {k(keyEsc), rune('O')}, ""},
      {"\xe2\x82", false, {}, "\xe2\x82"},
      {"\xe2\x82", true, {rune(0xFFFD), rune(0xFFFD)}, ""},
      {"\xe2\x82\xac", false, {rune(0x20AC)}, ""},
      {"\xff"
       "a",
       false,
       {rune(0xFFFD), rune('a')},
       ""},
      {"\x1b[13;2u\x1b[13u\x1b[9;2u\x1b[9u\x1b[27u\x1b[97u",
       false,
       {k(keyNewline), k(keyEnter), k(keyBackTab), k(keyTab), k(keyEsc)},
       ""},
      {"\x1b[27;5;13~", false, {k(keyNewline)}, ""},
      {"\x1b[<64;10;5M\x1b[<0;10;5M\x1b[<68;10;5M\x1b[<65;1;1M\x1b[<64;1;1m\x1b[<;1;1M",
       false,
       {k(keyWheelUp), k(keyWheelUp), k(keyWheelDown)},
       ""},
      {"\x1b[200~a\r\nb\x1b[201~", false, {txt(keyPaste, "a\r\nb")}, ""},
      {"\x1b[200~abc", true, {}, "\x1b[200~abc"},
      {"\x1b]11;rgb:0000/0000/0000\a\x1b]11;rgb:0000/0000/0000\x1b\\",
       false,
       {txt(keyReply, "11;rgb:0000/0000/0000"), txt(keyReply, "11;rgb:0000/0000/0000")},
       ""},
      {"\x1b]11;x", false, {}, "\x1b]11;x"},
      {"\x1b]11;x", true, {}, ""},
      {"\x1b]a\x1b"
       "b\a",
       false,
       {txt(keyReply,
            "a\x1b"
            "b")},
       ""},
      {std::string(1, '\0') + "\x02\x1c", false, {}, ""},
      {"\x01\x03\x04\x05\x08\x7f\t\n\x0c\r\x15\x17",
       false,
       {k(keyHome), k(keyCtrlC), k(keyCtrlD), k(keyEnd), k(keyBackspace), k(keyBackspace), k(keyTab), k(keyNewline),
        k(keyCtrlL), k(keyEnter), k(keyCtrlU), k(keyCtrlW)},
       ""},
      {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~\x1b[3~\x1b[5~\x1b[6~\x1b[H\x1b[F\x1b[Z\x1b[2~",
       false,
       {k(keyHome), k(keyHome), k(keyEnd), k(keyEnd), k(keyDelete), k(keyPgUp), k(keyPgDn), k(keyHome), k(keyEnd),
        k(keyBackTab)},
       ""},
      {"\x1b\x01", false, {k(keyEsc), k(keyHome)}, ""},
  };
  for (const auto& c : cases) {
    auto [keys, rest] = parseKeys(c.in, c.flush);
    EXPECT_EQ(keys, c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(rest, c.rest) << testing::PrintToString(c.in);
  }
}

TEST(TuiKeys, LongCsiWithoutFinalByte) {
  std::string in = "\x1b[" + std::string(68, '1');
  auto [keys, rest] = parseKeys(in, false);
  // 2 + 68 bytes are over kCsiMax with no final byte, so parseCSI gives Escape for one byte and
  // the other 69 are read as plain characters: 1 + 69 events.
  ASSERT_EQ(keys.size(), 70u);
  EXPECT_EQ(keys[0], k(keyEsc));
  EXPECT_EQ(keys[1], rune('['));
  EXPECT_EQ(keys[69], rune('1'));
  EXPECT_EQ(rest, "");
  // An OSC answer without its end is dropped up to its bound, and what follows is read as keys.
  auto [o, orest] = parseKeys("\x1b]" + std::string(kOscMax, 'x') + "ab", false);
  // ESC, "]" and 4096 times "x" are exactly the kOscMax + 2 bytes that osc drops without an event.
  EXPECT_EQ(o, (Keys{rune('a'), rune('b')}));
  EXPECT_EQ(orest, "");
  // A final byte past the bound does not count, however the bytes were cut.
  std::string longCsi = "\x1b[" + std::string(70, '1') + "A";
  auto [c, crest] = parseKeys(longCsi, false);
  // The search for a final byte ends at index 64 and "A" is at 72, so this is no Up key: all 73
  // bytes become events.
  ASSERT_EQ(c.size(), 73u);
  EXPECT_EQ(c[0], k(keyEsc));
  EXPECT_EQ(c[72], rune('A'));
}

TEST(TuiKeys, ReaderJoinsCutsAndTimesOut) {
  // One reader serves all the steps, so each must leave nothing held, or the next would start
  // inside an old sequence.
  keyReader r;
  EXPECT_TRUE(r.feed("\x1b").empty());
  EXPECT_EQ(r.feed("[A"), Keys{k(keyUp)});
  EXPECT_TRUE(r.feed("\x1b").empty());
  EXPECT_TRUE(r.idle(10).empty());
  EXPECT_EQ(r.idle(30), Keys{k(keyEsc)});

  // A paste cut into many reads, its end marker cut too.
  std::string body(100000, 'p');
  body[500] = '\n';
  std::string all = "x\x1b[200~" + body + "\x1b[201~y";
  Keys got;
  // Reads of 7 bytes end the first one exactly after the start marker and cut the end marker after
  // its second byte, as it starts at 100007, which is 5 past a multiple of 7.
  for (size_t i = 0; i < all.size(); i += 7) {
    auto part = r.feed(std::string_view(all).substr(i, 7));
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, (Keys{rune('x'), txt(keyPaste, body), rune('y')}));

  // A paste whose end marker never comes waits past the ESC time-out, and is delivered as it
  // stands after 2 s without input.
  EXPECT_TRUE(r.feed("\x1b[200~half").empty());
  // This call does parse with flush, yet paste uses no bytes while the buffer is within kPasteMax.
  EXPECT_TRUE(r.idle(30).empty());
  EXPECT_EQ(r.idle(2000), Keys{txt(keyPaste, "half")});
  EXPECT_EQ(r.pending(), "");

  // Over 1 MiB it is delivered without waiting.
  std::string big(kPasteMax + 10, 'b');
  // With only the start marker held, the next feed still goes through parseKeys; the rest is then
  // over kPasteMax, and the second, flushing parse delivers it.
  auto first = r.feed("\x1b[200~");
  EXPECT_TRUE(first.empty());
  auto out = r.feed(big);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text.size(), big.size());
}

TEST(TuiKeys, AnyCutGivesTheSameEvents) {
  std::string all =
      "a\xe2\x82\xac\x1b[1;5A\x1b[200~p\x1b[201~\x1b]11;rgb:1/2/3\x1b\\\x1b[<64;1;1M\x1b[13;2u\x1bOB\x1b"
      "b";
  auto [want, rest] = parseKeys(all, false);
  ASSERT_EQ(rest, "");
  // Cuts at 0 and at the full length feed one empty piece, which must add no event.
  for (size_t cut = 0; cut <= all.size(); cut++) {
    keyReader r;
    Keys got = r.feed(all.substr(0, cut));
    auto more = r.feed(all.substr(cut));
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(got, want) << cut;
  }
}

}  // namespace
}  // namespace vxm
