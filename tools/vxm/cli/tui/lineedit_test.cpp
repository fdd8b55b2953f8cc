// The editor under every text input: keys, pastes, moves between lines, visual rows, the
// cursor's place and the one-line drawing.
#include <gtest/gtest.h>

#include "base/text.h"
#include "tui/lineedit.h"

namespace vxm {
namespace {

lineEdit at(std::string_view text, size_t pos) {
  lineEdit e;
  e.setText(text);
  e.pos = pos;
  return e;
}

tKey k(keyKind kind) { return tKey{kind, 0, {}}; }
tKey paste(std::string text) { return tKey{keyPaste, 0, std::move(text)}; }

TEST(TuiLineEdit, Keys) {
  struct {
    std::string text;
    size_t pos;
    tKey key;
    bool multi;
    std::string want;
    size_t wantPos;
  } cases[] = {
      {"ac", 1, tKey{keyRune, U'b', {}}, true, "abc", 2},
      {"ab", 1, k(keyNewline), true, "a\nb", 2},
      {"ab", 1, k(keyNewline), false, "ab", 1},
      {"ab", 0, k(keyBackspace), true, "ab", 0},
      {"ab", 2, k(keyDelete), true, "ab", 2},
      {"ab", 2, k(keyBackspace), true, "a", 1},
      {"ab\ncd", 4, k(keyHome), true, "ab\ncd", 3},
      {"ab\ncd", 1, k(keyEnd), true, "ab\ncd", 2},
      {"ab\ncd", 0, k(keyLeft), true, "ab\ncd", 0},
      {"ab", 2, k(keyRight), true, "ab", 2},
      {"ab\ncd", 4, k(keyCtrlU), true, "", 0},
      {"say hello  ", 11, k(keyCtrlW), true, "say ", 4},
      {"ab\ncd", 3, k(keyCtrlW), true, "ab\ncd", 3},
      {"ab\ncd", 5, k(keyCtrlW), true, "ab\n", 3},
      {"", 0, paste("one\r\ntwo\tx"), true, "one\ntwo x", 9},
      {"", 0, paste("one\r\ntwo"), false, "one two", 7},
      {"", 0,
       paste("a\rb\x01\x1b"
             "c\n"),
       true, "a\nbc\n", 5},
      {"xy", 1, paste("\u00e9\u4e2d"), true, "x\u00e9\u4e2dy", 3},
      {"ab", 1, k(keyEsc), true, "ab", 1},
  };
  for (const auto& c : cases) {
    lineEdit e = at(c.text, c.pos);
    e.key(c.key, c.multi);
    EXPECT_EQ(e.text(), c.want) << c.text << " key " << c.key.k;
    EXPECT_EQ(e.pos, c.wantPos) << c.text << " key " << c.key.k;
  }
}

TEST(TuiLineEdit, MovesBetweenLinesByCharacters) {
  struct {
    std::string text;
    size_t pos;
    bool up;
    size_t want;
  } cases[] = {
      {"abc\nhello", 9, true, 3},   // column 5 under a line of 3: that line's end
      {"abc\nhello", 5, true, 1},   // column 1
      {"abc\nhello", 2, true, 0},   // first line: the start
      {"abc\nhello", 1, false, 5},  // column 1 on the next line
      {"hello\nab", 4, false, 8},   // past the shorter line's end: its end
      {"abc\nhello", 6, false, 9},  // last line: the end
      {"one line", 3, true, 0},    {"one line", 3, false, 8},
  };
  for (const auto& c : cases) {
    lineEdit e = at(c.text, c.pos);
    e.vertical(c.up);
    EXPECT_EQ(e.pos, c.want) << c.text << " from " << c.pos << (c.up ? " up" : " down");
  }
}

TEST(TuiLineEdit, RowsAndTheCursorsPlace) {
  using L = std::vector<std::string>;
  EXPECT_EQ(at("", 0).layout(5), L{""});
  EXPECT_EQ(at("abcdefgh", 0).layout(3), (L{"abc", "def", "gh"}));
  EXPECT_EQ(at("ab\ncd\n", 0).layout(5), (L{"ab", "cd", ""}));
  EXPECT_EQ(at("a\u4e2d", 0).layout(2), (L{"a", "\u4e2d"}));
  // A character wider than the rows leaves an empty row before it.
  EXPECT_EQ(at("\u4e2d", 0).layout(1), (L{"", "\u4e2d"}));

  using RC = std::pair<size_t, int>;
  EXPECT_EQ(at("abcde", 5).cursorRC(5), (RC{1, 0}));  // after a full row: the next one
  EXPECT_EQ(at("abcde", 4).cursorRC(5), (RC{0, 4}));
  EXPECT_EQ(at("ab\ncd", 3).cursorRC(5), (RC{1, 0}));  // right after a newline
  EXPECT_EQ(at("ab\ncd", 2).cursorRC(5), (RC{0, 2}));  // on the newline
  EXPECT_EQ(at("abcdefg", 7).cursorRC(3), (RC{2, 1}));
  EXPECT_EQ(at("a\u4e2db", 2).cursorRC(10), (RC{0, 3}));
  auto m = at("ab\ncd", 0).rows(5);
  EXPECT_EQ(m.rowOf, (std::vector<size_t>{0, 0, 0, 1, 1, 1}));
}

std::string rowText(const tScreen& s, int y) {
  std::string out;
  for (int x = 0; x < s.w; x++) {
    int32_t r = s.cells[static_cast<size_t>(y * s.w + x)].r;
    if (r) base::appendRune(out, static_cast<char32_t>(r));
  }
  return out;
}

TEST(TuiLineEdit, OneLineDrawingScrollsToTheCursor) {
  struct {
    std::string text;
    size_t pos;
    int w;
    std::string want;
    int cursorX;
  } cases[] = {
      {"hello", 5, 8, "hello   ", 5},
      {"hello world", 11, 6, "world ", 5},  // the last w-1 cells, the cursor in the last column
      {"hello world", 0, 6, "hello ", 0},
      {"a\nb", 3, 8, "a b     ", 3},
      {"\u4e2d\u4e2d\u4e2d", 3, 4, " \u4e2d ", 3},  // a wide character cut by the scroll is not drawn
  };
  for (const auto& c : cases) {
    tScreen s = newScreen(c.w + 2, 1, colorTrue);
    s.clear(0, 0);
    at(c.text, c.pos).drawLine(s, 1, 0, c.w, 0, 0, 0);
    EXPECT_EQ(rowText(s, 0), " " + c.want + " ") << c.text;
    EXPECT_EQ(s.cursorX, 1 + c.cursorX) << c.text;
    EXPECT_EQ(s.cursorY, 0);
  }
}

TEST(TuiLineEdit, AMegabytePasteIsOneInsertion) {
  lineEdit e = at("[]", 1);
  std::string big(1 << 20, 'x');
  e.key(paste(big), true);
  EXPECT_EQ(e.r.size(), big.size() + 2);
  EXPECT_EQ(e.pos, big.size() + 1);
  EXPECT_EQ(e.r.back(), U']');
}

}  // namespace
}  // namespace vxm
