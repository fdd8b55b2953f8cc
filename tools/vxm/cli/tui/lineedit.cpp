/*
 * Edits a text held as code points with a cursor index, and lays it out in cells. key changes
 * both, while rows cuts the text into visual rows from which rowText, layout and cursorRC answer;
 * nothing is cached, so a rowMap holds only until the text or the width changes. drawLine does
 * without rows and scrolls one row sideways. As r and pos are public, the methods that read the
 * cursor clamp it first.
 */
#include "tui/lineedit.h"

#include <algorithm>

#include "base/text.h"

namespace vxm {

namespace {

int widthOf(char32_t c) { return runeWidth(static_cast<int32_t>(c)); }

// What a paste inserts: CR LF and a lone CR are line breaks, a tab is a blank, other control
// characters go; in the one-line form a break is a blank too.
std::u32string pasted(std::string_view text, bool multi) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [c, n] = base::decodeRune(text.substr(i));
    i += n ? n : 1;
    if (c == U'\r') {
      if (i < text.size() && text[i] == '\n') i++;
      c = U'\n';
    }
    if (c == U'\n' && !multi) c = U' ';
    if (c == U'\t') c = U' ';
    if (c == U'\n' || c >= 0x20) out.push_back(c);
  }
  return out;
}

}  // namespace

void lineEdit::key(const tKey& k, bool multi) {
  pos = std::min(pos, r.size());
  switch (k.k) {
    case keyRune:
      if (k.r < 0x20 || k.r > 0x10FFFF) break;
      r.insert(r.begin() + static_cast<long>(pos), static_cast<char32_t>(k.r));
      pos++;
      break;
    case keyNewline:
      if (!multi) break;
      r.insert(r.begin() + static_cast<long>(pos), U'\n');
      pos++;
      break;
    case keyUp:
    case keyDown: vertical(k.k == keyUp); break;
    case keyLeft:
      if (pos > 0) pos--;
      break;
    case keyRight:
      if (pos < r.size()) pos++;
      break;
    case keyHome:
      while (pos > 0 && r[pos - 1] != U'\n') pos--;
      break;
    case keyEnd:
      while (pos < r.size() && r[pos] != U'\n') pos++;
      break;
    case keyBackspace:
      if (pos > 0) r.erase(--pos, 1);
      break;
    case keyDelete:
      if (pos < r.size()) r.erase(pos, 1);
      break;
    case keyCtrlU:
      r.clear();
      pos = 0;
      break;
    // Blanks before the cursor go first, then the word: after "one two" and two blanks, from goes
    // 9, 7, 4 and "one " is left. A line feed stops both loops, so just after one nothing is
    // erased.
    case keyCtrlW: {
      size_t from = pos;
      while (from > 0 && r[from - 1] == U' ') from--;
      while (from > 0 && r[from - 1] != U' ' && r[from - 1] != U'\n') from--;
      r.erase(from, pos - from);
      pos = from;
      break;
    }
    case keyPaste: {
      // One insertion for the whole paste: a megabyte typed character by character would
      // move the text after the cursor once per character.
      std::u32string add = pasted(k.text, multi);
      r.insert(pos, add);
      pos += add.size();
      break;
    }
    default: break;
  }
}

// The column is measured afresh at each call, so passing through a shorter line loses the old one.
// Up on the first line goes to the text's start, down on the last to its end.
void lineEdit::vertical(bool up) {
  pos = std::min(pos, r.size());
  size_t start = pos;
  while (start > 0 && r[start - 1] != U'\n') start--;
  size_t col = pos - start;
  if (up) {
    if (start == 0) {
      pos = 0;
      return;
    }
    size_t prevEnd = start - 1, prevStart = prevEnd;
    while (prevStart > 0 && r[prevStart - 1] != U'\n') prevStart--;
    pos = std::min(prevStart + col, prevEnd);
    return;
  }
  size_t end = r.find(U'\n', pos);
  if (end == std::u32string::npos) {
    pos = r.size();
    return;
  }
  size_t nextStart = end + 1, nextEnd = r.find(U'\n', nextStart);
  if (nextEnd == std::u32string::npos) nextEnd = r.size();
  pos = std::min(nextStart + col, nextEnd);
}

// "abcd", a line feed and "e" at width 3 give the ranges (0,3), (3,4), (5,6) and rowOf 0 0 0 1 1 2
// 2: the line feed is in no range but has the row it ends.
lineEdit::rowMap lineEdit::rows(int width) const {
  width = std::max(width, 1);
  rowMap m;
  m.rowOf.resize(r.size() + 1);
  size_t first = 0;
  int w = 0;
  for (size_t i = 0; i < r.size(); i++) {
    if (r[i] == U'\n') {
      m.rowOf[i] = m.ranges.size();
      m.ranges.emplace_back(first, i);
      first = i + 1;
      w = 0;
      continue;
    }
    int c = widthOf(r[i]);
    if (w + c > width) {
      m.ranges.emplace_back(first, i);
      first = i;
      w = 0;
    }
    m.rowOf[i] = m.ranges.size();
    w += c;
  }
  m.rowOf[r.size()] = m.ranges.size();
  // Pushed even when empty, so an empty text or one ending in a line feed has a row for the
  // cursor.
  m.ranges.emplace_back(first, r.size());
  return m;
}

std::string lineEdit::rowText(const rowMap& m, size_t row) const {
  std::string s;
  if (row >= m.ranges.size()) return s;
  for (size_t i = m.ranges[row].first; i < m.ranges[row].second; i++) base::appendRune(s, r[i]);
  return s;
}

std::vector<std::string> lineEdit::layout(int width) const {
  rowMap m = rows(width);
  std::vector<std::string> out;
  for (size_t i = 0; i < m.ranges.size(); i++) out.push_back(rowText(m, i));
  return out;
}

std::pair<size_t, int> lineEdit::cursorRC(int width) const { return cursorRC(rows(width), width); }

// m must come from rows on the present text at this width, or the lookup by p may be out of range.
std::pair<size_t, int> lineEdit::cursorRC(const rowMap& m, int width) const {
  width = std::max(width, 1);
  size_t p = std::min(pos, r.size());
  size_t row = m.rowOf[p];
  int col = 0;
  for (size_t i = m.ranges[row].first; i < p; i++) col += widthOf(r[i]);
  if (col < width) return {row, col};
  // With "abc" at width 3 and the cursor at 3 this is row 1, one past the last range; rowText
  // gives an empty string for it.
  return {row + 1, 0};
}

void lineEdit::drawLine(tScreen& scr, int x, int y, int w, tColor fg, tColor bg, uint8_t attr) const {
  scr.fill(x, y, w, 1, ' ', tStyle{fg, bg, attr});
  size_t p = std::min(pos, r.size());
  int c = 0;
  for (size_t i = 0; i < p; i++) c += widthOf(r[i] == U'\n' ? U' ' : r[i]);
  // Keeps one cell for the cursor: 12 columns before it at w 10 give shift 3 and put it in the
  // last cell, x + 9.
  int shift = c < w ? 0 : c - w + 1;
  int o = 0;
  std::string one;
  for (char32_t ch : r) {
    if (ch == U'\n') ch = U' ';
    int d = widthOf(ch);
    if (o >= shift && o + d - shift <= w) {
      one.clear();
      base::appendRune(one, ch);
      scr.text(x + o - shift, y, one, fg, bg, attr, d);
    }
    o += d;
  }
  scr.cursorX = x + c - shift;
  scr.cursorY = y;
}

std::string lineEdit::text() const {
  std::string s;
  s.reserve(r.size());
  for (char32_t c : r) base::appendRune(s, c);
  return s;
}

void lineEdit::setText(std::string_view s) {
  r.clear();
  // Unlike a paste, nothing is filtered here: line feeds and control characters are kept.
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = base::decodeRune(s.substr(i));
    i += n ? n : 1;
    r.push_back(c);
  }
  pos = r.size();
}

}  // namespace vxm
