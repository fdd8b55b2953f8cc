// Re-encoding a termGrid for a terminal: rows with their rendition, history lines, the state
// suffix and the replay stream that recreates the whole state in a fresh terminal.
#include <algorithm>

#include "base/text.h"
#include "screen/termgrid.h"

namespace vxm {

namespace {

constexpr std::string_view kCSI = "\x1b[";
// A wide character that cannot fit in the last column: the terminal wraps it and leaves the
// pad; it is erased again right away.
constexpr std::string_view kPadWrap = "\xE4\xB8\xAD\r\x1b[2X";

void appendInt(std::string& buf, int64_t v) {
  char tmp[24];
  int n = 0;
  const bool neg = v < 0;
  uint64_t u = neg ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
  do {
    tmp[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) buf.push_back('-');
  while (n) buf.push_back(tmp[--n]);
}

bool plainBlank(const gCell& c) {
  return (c.ch == 0 || c.ch == 0x20) && c.bg == -1 && (c.at & (atUnderline | atInverse)) == 0 && c.mk == 0;
}

void appendMode(std::string& buf, int number, bool on) {
  buf.append("\x1b[?");
  appendInt(buf, number);
  buf.push_back(on ? 'h' : 'l');
}

}  // namespace

void colorBytes(std::string& buf, int32_t c, int base, int bright, int ext) {
  if (c < 0) return;
  buf.push_back(';');
  if (c < 8) {
    appendInt(buf, base + c);
  } else if (c < 16) {
    appendInt(buf, bright + c - 8);
  } else if (c < 256) {
    appendInt(buf, ext);
    buf.append(";5;");
    appendInt(buf, c);
  } else {
    appendInt(buf, ext);
    buf.append(";2;");
    appendInt(buf, (c >> 16) & 0xFF);
    buf.push_back(';');
    appendInt(buf, (c >> 8) & 0xFF);
    buf.push_back(';');
    appendInt(buf, c & 0xFF);
  }
}

void sgrBytes(std::string& buf, int32_t fg, int32_t bg, uint8_t at) {
  buf.append("\x1b[0");
  if (at & atBold) buf.append(";1");
  if (at & atFaint) buf.append(";2");
  if (at & atItalic) buf.append(";3");
  if (at & atUnderline) buf.append(";4");
  if (at & atInverse) buf.append(";7");
  colorBytes(buf, fg, 30, 90, 38);
  colorBytes(buf, bg, 40, 100, 48);
  buf.push_back('m');
}

void cup(std::string& buf, int row, int col) {
  buf.append(kCSI);
  appendInt(buf, row + 1);
  buf.push_back(';');
  appendInt(buf, col + 1);
  buf.push_back('H');
}

void encodeRow(std::string& buf, const gRow& row, bool asUnwrapped, int width) {
  const gCell* c = row.c.data();
  const int cells = width < 0 ? int(row.c.size()) : std::min(int(row.c.size()), width);
  const bool wrapped = !asUnwrapped && row.wrapped > 0;
  int last = cells;
  while (last > 0 && plainBlank(c[last - 1])) last--;
  int end = std::max(last, row.rlen);
  if (wrapped) end = cells;
  end = std::min(end, cells);

  int col = 0;
  int32_t curFg = -1, curBg = -1;
  uint8_t curAt = 0;
  auto setRendition = [&](const gCell& x) {
    sgrBytes(buf, x.fg, x.bg, x.at);
    curFg = x.fg;
    curBg = x.bg;
    curAt = x.at;
  };
  buf.reserve(buf.size() + size_t(end) + 16);
  for (int i = 0; i < end; i++) {
    // Most cells are plain ASCII in the rendition just set: copy such a run in one go.
    if (col == i && c[i].fl == 0 && c[i].mk == 0 && c[i].ch >= 0x20 && c[i].ch < 0x7F && c[i].fg == curFg &&
        c[i].bg == curBg && c[i].at == curAt) {
      char run[128];
      int n = 0;
      while (i < end && n < int(sizeof run) && c[i].fl == 0 && c[i].mk == 0 && c[i].ch >= 0x20 && c[i].ch < 0x7F &&
             c[i].fg == curFg && c[i].bg == curBg && c[i].at == curAt)
        run[n++] = char(c[i++].ch);
      buf.append(run, size_t(n));
      col = i;
      i--;
      continue;
    }
    gCell cell = c[i];
    if ((cell.fl & flCont) && i > 0 && (c[i - 1].fl & flWide) && col == i + 1) continue;
    if (cell.fl & flPad) {
      if (i == cells - 1 && wrapped) continue;
      cell.ch = 0x20;
      cell.fl = 0;
    } else if (cell.fl & flCont) {
      cell.ch = 0x20;
      cell.fl = 0;
    }
    if (col > i) {
      buf.append(kCSI);
      appendInt(buf, i + 1);
      buf.push_back('G');
      if (cell.bg != curBg) setRendition(cell);
      buf.append("\x1b[X");
    }
    if (cell.fg != curFg || cell.bg != curBg || cell.at != curAt) setRendition(cell);
    const bool wide = (cell.fl & flWide) && cell.ch != 0 && i != cells - 1;
    if (cell.ch == 0 || (!wide && (cell.fl & flWide))) {
      buf.push_back(' ');
    } else if (cell.ch < 0x80) {
      buf.push_back(char(cell.ch));
    } else {
      base::appendRune(buf, char32_t(cell.ch));
    }
    // The terminal joins the marks to the character just written, as this grid did.
    if (cell.mk) buf.append(marksOf(row, cell));
    col = wide ? i + 2 : i + 1;
  }
  if (curFg != -1 || curBg != -1 || curAt != 0) buf.append("\x1b[0m");
  if (col > end && !wrapped && cells > end) {
    buf.append(kCSI);
    appendInt(buf, end + 1);
    buf.append("G\x1b[X");
  }
}

gLine lineOf(const gRow& row, int width) {
  auto b = std::make_shared<std::string>();
  encodeRow(*b, row, false, width);
  const size_t cells = width < 0 ? row.c.size() : std::min(row.c.size(), size_t(width));
  gLine l;
  l.b = std::move(b);
  l.wrapped = row.wrapped > 0;
  l.pad = l.wrapped && cells > 0 && (row.c[cells - 1].fl & flPad);
  l.empty = row.rlen == 0;
  l.coloured = cells > 0 && row.c[0].bg != -1;
  return l;
}

void writeLines(std::string& buf, const std::vector<const gLine*>& lines) {
  const size_t k = lines.size();
  for (size_t j = 0; j < k; j++) {
    const gLine& l = *lines[j];
    // The terminal carries out the wrap into this line with the pen of its first character,
    // and a wrap at the bottom scrolls in a row in that background: a plain space makes the
    // wrap happen with the default pen first.
    if (j > 0 && lines[j - 1]->wrapped && !lines[j - 1]->pad && !lines[j - 1]->midRow && (l.empty || l.coloured))
      buf.append(" \r\x1b[K");
    buf.append(l.bytes());
    if (l.pad && j + 1 < k) buf.append(kPadWrap);
    if (j + 1 < k && !l.wrapped) buf.append("\r\n");
  }
}

void termGrid::tail(std::string& buf) const {
  if (top != 0 || bot != rows - 1) {
    buf.append(kCSI);
    appendInt(buf, top + 1);
    buf.push_back(';');
    appendInt(buf, bot + 1);
    buf.push_back('r');
  }
  cup(buf, cy, cx);
  sgrBytes(buf, fg, bg, at);
  appendMode(buf, 1, appCursor);
  appendMode(buf, 7, awm);
  appendMode(buf, 25, cursorOn);
  appendMode(buf, 2004, paste);
  if (mouse != 0) appendMode(buf, mouse, true);
  else appendMode(buf, 1000, false);
  appendMode(buf, 1006, sgr);
  appendMode(buf, 1015, urxvt);
  appendMode(buf, 1007, altScroll);
  appendMode(buf, 1004, focus);
  appendMode(buf, 2026, sync);
  if (!title.empty()) {
    buf.append("\x1b]0;");
    buf.append(title);
    buf.push_back('\x07');
  }
}

std::string termGrid::snapshot(int n) const {
  const int have = int(hist.size());
  if (n < 0 || n > have) n = have;
  if (have > maxHist) n = std::min(n, std::max(maxHist, 0));
  std::string buf;
  buf.reserve(size_t(rows + n) * size_t(cols + 8) + 256);
  buf.append(gReplayStart);

  std::vector<gLine> rowsOf;
  rowsOf.reserve(size_t(rows));
  for (const gRow& row : main) rowsOf.push_back(lineOf(row, cols));
  // A line that ran on at a width narrower than the screen's has since been widened: the
  // receiving terminal would not wrap at its end and would join the next line onto its row,
  // shifting every row after it. It is written as a line that ends, keeping its own row. A
  // line that ran on at a wider width is wrapped by the terminal at this width and, unless
  // its length is a multiple of the width, ends in the middle of a row, where the next line
  // goes on. The newest such line is written as ending too: the screen's first row starts a
  // row of its own.
  std::vector<gLine> changed;
  changed.reserve(size_t(n));
  std::vector<const gLine*> list;
  list.reserve(size_t(n + rows));
  for (int i = have - n; i < have; i++) {
    const gLine& l = hist[size_t(i)];
    const int width = int(hist.row(size_t(i)).c.size());
    if (!l.wrapped || width == cols) {
      list.push_back(&l);
      continue;
    }
    changed.push_back(l);
    gLine& c = changed.back();
    if (width < cols || i == have - 1) {
      c.wrapped = c.pad = false;
    } else if (width % cols != 0) {
      c.pad = false;
      c.midRow = true;
    }
    list.push_back(&c);
  }
  for (const gLine& l : rowsOf) list.push_back(&l);
  writeLines(buf, list);

  // The saved cursors. Entering the alternate screen with 1049 saves the main screen's
  // cursor and copies it for the alternate screen; that one is saved again when it differs.
  // Origin mode goes on first, as setting it homes the cursor; with the whole screen as the
  // region the position then means the same.
  // The pen is the default here (every line ends with it) and so are the character set and
  // origin mode; what is set for saving is set back afterwards.
  auto setFor = [&](const gSaved& sv) {
    if (sv.origin) buf.append("\x1b[?6h");
    cup(buf, sv.cy, sv.cx);
    if (sv.fg != -1 || sv.bg != -1 || sv.at != 0) sgrBytes(buf, sv.fg, sv.bg, sv.at);
    if (sv.g0Graphics) buf.append("\x1b(0");
  };
  auto setBack = [&](const gSaved& sv) {
    if (sv.g0Graphics) buf.append("\x1b(B");
    if (sv.origin) buf.append("\x1b[?6l");
    if (sv.fg != -1 || sv.bg != -1 || sv.at != 0) buf.append("\x1b[0m");
  };
  const gSaved* next = alt ? &saved[1] : &saved[0];
  if (alt) {
    setFor(saved[0]);
    buf.append("\x1b[?1049h");
    setBack(saved[0]);
    cup(buf, 0, 0);
    rowsOf.clear();
    for (const gRow& row : altB) rowsOf.push_back(lineOf(row, cols));
    list.clear();
    for (const gLine& l : rowsOf) list.push_back(&l);
    writeLines(buf, list);
    if (saved[1] == saved[0]) next = nullptr;
  } else if (saved[0] == gSaved{}) {
    next = nullptr;
  }
  if (next) {
    setFor(*next);
    buf.append("\0337");  // ESC 7
    setBack(*next);
  }
  // Tab stops, only when the program changed them.
  bool custom = false;
  for (int x = 0; x < cols; x++) custom |= (tabs[size_t(x)] != 0) != (x % 8 == 0);
  if (custom) {
    buf.append("\x1b[3g");
    for (int x = 0; x < cols; x++)
      if (tabs[size_t(x)]) {
        cup(buf, 0, x);
        buf.append("\x1bH");
      }
  }
  tail(buf);
  if (origin) {
    // After the suffix's region: origin mode homes the cursor into it, the position then
    // counts from its top.
    buf.append("\x1b[?6h");
    cup(buf, cy - top, cx);
  }
  // The program's next letters must draw as they do here. Not part of the suffix: frames
  // are drawn from cells, and a viewer left in the line-drawing set would draw their letters
  // as box pieces.
  if (g0Graphics) buf.append("\x1b(0");
  return buf;
}

std::string termGrid::snapshotBudget(int budget) const {
  if (budget <= 0) return snapshot(-1);
  int64_t left = int64_t(budget) - int64_t(snapshot(0).size());
  int k = 0;
  for (int i = int(hist.size()) - 1; i >= 0 && left > 0; i--) {
    left -= int64_t(hist[size_t(i)].bytes().size()) + 2;
    if (left >= 0) k++;
  }
  return snapshot(k);
}

}  // namespace vxm
