// The termGrid screen model: cells, writing characters, erasing, scrolling, the history,
// resizing, the reset state and the plain-text view. The byte parser lives in
// grid_parse.cpp, its actions in grid_act.cpp, the encoders in grid_snapshot.cpp.
#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "screen/termgrid.h"

namespace vxm {

namespace {

// Larger grids would only let a hostile size request exhaust memory.
constexpr int kMaxSize = 9999;

int clampSize(int v, int dflt) { return v <= 0 ? dflt : std::min(v, kMaxSize); }

struct cpRange {
  int32_t lo, hi;
};

// Wide symbols below U+2E80, ascending; searched in order.
constexpr cpRange kWideSymbols[] = {
    {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE},
    {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB},
    {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3},
    {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728},
    {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0},
    {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
};

// Wide pictographs, ascending.
constexpr cpRange kWidePictographs[] = {
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FAFF},
};

template <size_t N>
bool inTable(const cpRange (&t)[N], int32_t r) {
  for (const cpRange& x : t) {
    if (r < x.lo) return false;
    if (r <= x.hi) return true;
  }
  return false;
}

// The DEC special graphics set for the code points 0x5F to 0x7E, as VT100-class terminals
// draw them.
constexpr char16_t kDecGraphics[] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// False for the code points that are surely no combining mark: those below U+0300, and the
// CJK ideographs and Hangul syllables that make up most wide text, which thereby skip the
// category lookup.
bool mayCombine(int32_t r) { return r >= 0x300 && !(r >= 0x4E00 && r <= 0x9FFF) && !(r >= 0xAC00 && r <= 0xD7A3); }

// Zero-width spaces and joiners take no cell and join nothing here.
bool dropped(int32_t r) { return r == 0x200B || r == 0x200C || r == 0x200D; }

// The marks one cell keeps: enough for any script's stacked accents, not for a flood of them.
constexpr size_t kMarkBytes = 32;

// The smallest history length above `m` at which trimming happens: L - m > L / 8.
int64_t trimPoint(int64_t m) {
  int64_t lo = m + 1, hi = 2 * m + 16;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (mid - m > mid / 8) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Writing over one half of a wide character leaves its other half as a space; the marks
// over the character go with it.
inline void splitWide(gCell* c, int cx, int cols) {
  if ((c[cx].fl & flCont) && cx > 0) {
    c[cx - 1].ch = 0x20;
    c[cx - 1].fl = 0;
    c[cx - 1].mk = 0;
  } else if ((c[cx].fl & flWide) && cx + 1 < cols) {
    c[cx + 1].ch = 0x20;
    c[cx + 1].fl = 0;
  }
}

// Stores a whole cell as one copy of its 16 bytes. Assigned field by field, as the compiler
// does with a cell built in place, a cell takes four stores; writing cells is most of the work
// of scrolling output.
inline void storeCell(gCell& to, const gCell& v) { std::memcpy(&to, &v, sizeof v); }

void fillCells(gCell* c, size_t n, const gCell& v) {
  for (size_t i = 0; i < n; i++) storeCell(c[i], v);
}

void makeBlank(gRow& row, int cols, int32_t bgc) {
  row.c.resize(size_t(cols));
  fillCells(row.c.data(), size_t(cols), gCell{0x20, -1, bgc, 0, 0});
  row.wrapped = 0;
  row.rlen = 0;
  row.marks.clear();
}

// Drops the mark lists no cell refers to any more.
void compactMarks(gRow& row) {
  std::vector<std::string> kept;
  for (gCell& c : row.c) {
    if (c.mk == 0) continue;
    if (c.mk > row.marks.size()) {
      c.mk = 0;
      continue;
    }
    kept.push_back(std::move(row.marks[c.mk - 1]));
    c.mk = uint16_t(kept.size());
  }
  row.marks = std::move(kept);
}

std::vector<uint8_t> defaultTabs(int cols) {
  std::vector<uint8_t> t(size_t(cols), 0);
  for (int x = 0; x < cols; x += 8) t[size_t(x)] = 1;
  return t;
}

}  // namespace

void gScreen::assign(size_t n, const gRow& proto) {
  rows_.assign(n, proto);
  ix_.resize(n);
  for (size_t i = 0; i < n; i++) ix_[i] = uint32_t(i);
}

void gScreen::rotateUp(int top, int bot, int n) {
  uint32_t* ix = ix_.data();
  if (n == 1) {  // a line feed at the bottom: the common case
    const uint32_t first = ix[top];
    std::memmove(ix + top, ix + top + 1, size_t(bot - top) * sizeof *ix);
    ix[bot] = first;
    return;
  }
  std::rotate(ix + top, ix + top + n, ix + bot + 1);
}

void gScreen::rotateDown(int top, int bot, int n) {
  uint32_t* ix = ix_.data();
  std::rotate(ix + top, ix + bot + 1 - n, ix + bot + 1);
}

std::vector<gRow> gScreen::take() {
  std::vector<gRow> out;
  out.reserve(ix_.size());
  for (uint32_t i : ix_) out.push_back(std::move(rows_[i]));
  rows_.clear();
  ix_.clear();
  return out;
}

void gScreen::give(std::vector<gRow> rows) {
  rows_ = std::move(rows);
  ix_.resize(rows_.size());
  for (size_t i = 0; i < ix_.size(); i++) ix_[i] = uint32_t(i);
}

void gHistory::setLimit(int maxHist) {
  max_ = maxHist > 0 ? size_t(maxHist) : 0;
  cap_ = maxHist > 0 ? size_t(trimPoint(maxHist) - 1) : 1;
}

const gLine& gHistory::operator[](size_t i) const {
  const slotT& s = slot(i);
  if (!s.enc.b) s.enc = lineOf(s.row);
  return s.enc;
}

// The slot after the newest line; the caller fills it and counts it.
gHistory::slotT& gHistory::next() {
  const size_t pos = (start_ + len_) % cap_;
  if (pos >= ring_.size()) ring_.resize(pos + 1);
  return ring_[pos];
}

void gHistory::push(gRow& row, int width) {
  slotT* s;
  if (len_ == cap_) {
    // One more line reaches the trim point: the oldest slot takes the new line, and the
    // history is cut back to the newest max_ lines.
    s = &ring_[start_];
    start_ = (start_ + 1 + cap_ - max_) % cap_;
    len_ = max_;
  } else {
    s = &next();
    len_++;
  }
  std::swap(s->row.c, row.c);
  std::swap(s->row.marks, row.marks);
  s->row.wrapped = row.wrapped;
  s->row.rlen = row.rlen;
  if (int(s->row.c.size()) > width) s->row.c.resize(size_t(width));
  s->enc = {};
}

void gHistory::pushCopy(const gRow& row, int width) {
  slotT& s = next();
  len_++;
  s.row.c.assign(row.c.begin(), row.c.begin() + std::min<ptrdiff_t>(ptrdiff_t(row.c.size()), width));
  s.row.marks = row.marks;
  s.row.wrapped = row.wrapped;
  s.row.rlen = row.rlen;
  s.enc = {};
}

void gHistory::dropOldest(size_t k) {
  k = std::min(k, len_);
  start_ = (start_ + k) % cap_;
  len_ -= k;
}

bool gIsWide(int32_t r) {
  if (r < 0x1100) return false;
  if (r <= 0x115F) return true;
  if (r < 0x2E80) return inTable(kWideSymbols, r);
  if (r <= 0xA4CF) return r != 0x303F;
  if (r >= 0xA960 && r <= 0xA97F) return true;
  if (r >= 0xAC00 && r <= 0xD7A3) return true;
  if (r >= 0xF900 && r <= 0xFAFF) return true;
  if (r >= 0xFE10 && r <= 0xFE19) return true;
  if (r >= 0xFE30 && r <= 0xFE6F) return true;
  if (r >= 0xFF00 && r <= 0xFF60) return true;
  if (r >= 0xFFE0 && r <= 0xFFE6) return true;
  if (r >= 0x16FE0 && r <= 0x18CFF) return true;
  if (r >= 0x1B000 && r <= 0x1B2FF) return true;
  if (r >= 0x1F004 && r <= 0x1FAFF) return inTable(kWidePictographs, r);
  return r >= 0x20000 && r <= 0x3FFFD;
}

void eraseCells(gRow& row, int from, int to, int32_t bg) {
  if (from < 0) from = 0;
  if (from < to) fillCells(row.c.data() + from, size_t(to - from), gCell{0x20, -1, bg, 0, 0});
  if (from < row.rlen && row.rlen <= to) row.rlen = bg == -1 ? from : to;
}

termGrid::termGrid(int c, int r, int mh) : cols(clampSize(c, 80)), rows(clampSize(r, 24)), maxHist(mh) {
  hist.setLimit(maxHist);
  reset();
}

gRow termGrid::blankRow(int32_t bgc) const {
  gRow row;
  makeBlank(row, cols, bgc);
  return row;
}

void termGrid::reset() {
  main.assign(size_t(rows), blankRow(-1));
  altB.assign(size_t(rows), blankRow(-1));
  alt = false;
  cx = cy = 0;
  pend = false;
  fg = bg = -1;
  at = 0;
  top = 0;
  bot = rows - 1;
  awm = cursorOn = altScroll = true;
  paste = appCursor = sgr = urxvt = focus = sync = false;
  mouse = 0;
  saved[0] = saved[1] = gSaved{};
  tabs = defaultTabs(cols);
  insert = false;
  origin = false;
  g0Graphics = false;
  lastCh = -1;
}

void termGrid::lineDown() {
  if (cy == bot) scrollUp(1);
  else if (cy < rows - 1) cy++;
}

// A combining mark joins the character written last: the one under a pending wrap (or
// under a cursor held in the last column without auto-wrap), else the one left of the
// cursor, a wide character's left half for its right. With no character there it is lost.
void termGrid::combine(int32_t r) {
  gRow& row = shown()[size_t(cy)];
  int x = pend || (!awm && cx == cols - 1) ? cx : cx - 1;
  if (x < 0) return;
  if ((row.c[size_t(x)].fl & flCont) && x > 0) x--;
  gCell& c = row.c[size_t(x)];
  if (c.fl & (flCont | flPad)) return;
  if (c.mk == 0) {
    if (row.marks.size() >= 2 * row.c.size()) compactMarks(row);
    row.marks.emplace_back();
    c.mk = uint16_t(row.marks.size());
  }
  std::string& m = row.marks[c.mk - 1];
  const size_t before = m.size();
  base::appendRune(m, char32_t(r));
  if (m.size() > kMarkBytes) m.resize(before);
  if (row.rlen < x + 1) row.rlen = std::min(x + 1, cols);
}

void termGrid::put(int32_t r) {
  if (mayCombine(r) && base::isCombiningMark(char32_t(r))) {
    combine(r);
    return;
  }
  if (dropped(r)) return;
  if (g0Graphics && r >= 0x5F && r <= 0x7E) r = kDecGraphics[r - 0x5F];
  lastCh = r;
  const int w = gIsWide(r) ? 2 : 1;
  gScreen& s = shown();
  if (pend || (w == 2 && cx == cols - 1 && awm)) {
    if (awm) {
      gRow& row = s[size_t(cy)];
      if (!pend) {
        gCell& c = row.c[size_t(cx)];
        c.ch = 0x20;
        c.fl = flPad;
        c.mk = 0;
        row.rlen = cols;
      }
      row.wrapped = cols;
      cx = 0;
      lineDown();
    }
    pend = false;
  }
  gRow& row = s[size_t(cy)];
  if (insert) insertCells(row, w);
  // The cursor, the width and the pen are read before the cells are written: stores to cells
  // could otherwise be taken to change them.
  const int x = cx, width = cols;
  const gCell cell{r, fg, bg, at, uint8_t(w == 2 ? flWide : 0)};
  gCell* c = row.c.data();
  splitWide(c, x, width);
  // A wide character also covers the next cell: when that is the left half of another wide
  // character, its right half beyond must not be left behind.
  if (w == 2 && x + 1 < width && (c[x + 1].fl & flWide)) splitWide(c, x + 1, width);
  storeCell(c[x], cell);
  if (w == 2 && x + 1 < width) storeCell(c[x + 1], gCell{0, cell.fg, cell.bg, cell.at, flCont});
  const int n = x + w;
  if (row.rlen < n) row.rlen = std::min(n, width);
  if (n < width) {
    cx = n;
  } else {
    cx = width - 1;
    pend = awm;
  }
}

// put for a run of printable ASCII, the bulk of most output; the same steps without the
// width lookup and the dropped code points. The run is written a row's stretch at a time,
// with the cursor and the pen held in locals.
size_t termGrid::putAscii(const unsigned char* b, size_t n) {
  size_t run = 0;
  while (run < n && b[run] >= 0x20 && b[run] < 0x7F) run++;
  if (run == 0) return 0;
  lastCh = b[run - 1];
  if (insert) {
    for (size_t i = 0; i < run; i++) put(b[i]);
    return run;
  }
  gScreen& s = shown();
  const int width = cols;
  const gCell pen{0x20, fg, bg, at, 0};
  for (size_t i = 0; i < run;) {
    if (pend) {
      if (awm) {
        s[size_t(cy)].wrapped = width;
        cx = 0;
        lineDown();
      }
      pend = false;
    }
    gRow& row = s[size_t(cy)];
    gCell* c = row.c.data();
    const int from = cx;
    const int end = from + int(std::min(run - i, size_t(width - from)));
    for (int x = from; x < end; x++, i++) {
      if (c[x].fl) splitWide(c, x, width);
      gCell v = pen;
      v.ch = b[i];
      storeCell(c[x], v);
    }
    if (row.rlen < end) row.rlen = end;
    if (end < width) {
      cx = end;
    } else {
      cx = width - 1;
      pend = awm;
    }
  }
  return run;
}

void termGrid::repeat(int n) {
  if (lastCh < 0) return;
  const int32_t r = lastCh;
  const int w = gIsWide(r) ? 2 : 1;
  // A long repeat settles into a cycle: with auto-wrap every row it writes from column 0 is
  // the same, so once the region holds only such rows each further row just pushes the same
  // line into the history again, which is counted instead of written; without auto-wrap the
  // last column is written over and over. Either way the work stays bounded by the screen.
  int64_t lastEvent = -1, period = 0;
  int same = 0, evCy = -1;
  bool evScroll = false;
  gRow evRow;
  for (int64_t i = 0; i < n; i++) {
    if (!awm) {
      const bool atEnd = cx == cols - 1;
      put(r);
      if (atEnd) break;  // further characters rewrite the last column to the same state
      continue;
    }
    const bool wraps = pend || (w == 2 && cx == cols - 1);
    const bool scrolls = wraps && cy == bot;
    const int cyBefore = cy;
    put(r);
    if (!wraps) continue;
    const int64_t p = lastEvent >= 0 ? i - lastEvent : 0;
    const bool again = lastEvent >= 0 && p == period && cyBefore == evCy && scrolls == evScroll;
    same = again ? same + 1 : 0;
    period = p;
    lastEvent = i;
    evCy = cyBefore;
    evScroll = scrolls;
    const int64_t left = n - 1 - i;
    if (period <= 0 || left / period < 2) continue;
    const int64_t k = left / period - 1;
    if (scrolls) {
      if (same < bot - top + 2) continue;
      i += k * period;
      lastEvent = i;
      if (!alt && top == 0 && maxHist > 0 && !hist.empty()) pushHistRepeat(gRow(hist.row(hist.size() - 1)), k);
    } else if (cyBefore == rows - 1 && cy == cyBefore) {
      const gRow& now = shown()[size_t(cy)];
      const bool settled = same >= 1 && evRow.c == now.c && evRow.wrapped == now.wrapped && evRow.rlen == now.rlen;
      evRow = now;
      if (!settled) continue;
      i += k * period;
      lastEvent = i;
    }
  }
}

void termGrid::scrollUp(int n, bool toHist) {
  if (n <= 0) return;
  gScreen& s = shown();
  const int h = bot - top + 1;
  const bool keep = toHist && !alt && top == 0;
  if (n < h) {
    if (keep)
      for (int i = 0; i < n; i++) pushHist(s[size_t(top + i)]);
    s.rotateUp(top, bot, n);
    for (int i = bot - n + 1; i <= bot; i++) makeBlank(s[size_t(i)], cols, bg);
    return;
  }
  if (keep)
    for (int i = top; i <= bot; i++) pushHist(s[size_t(i)]);
  for (int i = top; i <= bot; i++) makeBlank(s[size_t(i)], cols, bg);
  if (keep && n > h && maxHist > 0) pushHistRepeat(s[size_t(top)], int64_t(n) - h);
}

void termGrid::scrollDown(int n) {
  if (n <= 0) return;
  gScreen& s = shown();
  n = std::min(n, bot - top + 1);
  s.rotateDown(top, bot, n);
  for (int i = top; i < top + n; i++) makeBlank(s[size_t(i)], cols, -1);
}

void termGrid::pushHist(gRow& row) {
  if (maxHist <= 0) return;
  hist.push(row, cols);
  pushed++;
}

// The same as k calls of pushHist with one line, in time bounded by the history limit.
void termGrid::pushHistRepeat(const gRow& row, int64_t k) {
  if (maxHist <= 0 || k <= 0) return;
  pushed += k;
  const int64_t m = maxHist, l0 = int64_t(hist.size()), t = trimPoint(m);
  const int64_t l = l0 + k < t ? l0 + k : m + (k - (t - l0)) % (t - m);
  // The newest l lines are then the old ones that stay followed by copies of the row.
  const int64_t copies = std::min(l, k);
  hist.dropOldest(size_t(l0 - (l - copies)));
  for (int64_t i = 0; i < copies; i++) hist.pushCopy(row, cols);
}

void termGrid::resizeScreen(gScreen& screen, bool isMain, int ncols, int nrows, int oldCy, int& droppedTop) {
  std::vector<gRow> s = screen.take();
  for (gRow& row : s)
    if (int(row.c.size()) < ncols) row.c.resize(size_t(ncols), gCell{});
  const int size = int(s.size());
  if (size > nrows) {
    const int excess = size - nrows;
    int fromTop;
    if (isMain && oldCy >= nrows) {
      fromTop = excess;
    } else {
      int last = -1;
      for (int i = size - 1; i >= 0; i--)
        if (s[size_t(i)].rlen > 0) {
          last = i;
          break;
        }
      // Rows leave from the top while the last written row would fall off the bottom, then
      // from the bottom; the bottom rows dropped are never the last written one.
      fromTop = last < 0 ? 0 : std::clamp(last - (nrows - 1), 0, excess);
    }
    if (isMain)
      for (int i = 0; i < fromTop; i++) pushHist(s[size_t(i)]);
    s.erase(s.begin(), s.begin() + fromTop);
    s.resize(size_t(nrows));
    droppedTop = fromTop;
  }
  while (int(s.size()) < nrows) {
    gRow row;
    makeBlank(row, ncols, -1);
    s.push_back(std::move(row));
  }
  screen.give(std::move(s));
}

void termGrid::resize(int ncols, int nrows) {
  if (ncols <= 0 || nrows <= 0) return;
  ncols = std::min(ncols, kMaxSize);
  nrows = std::min(nrows, kMaxSize);
  if (ncols == cols && nrows == rows) return;
  ver++;
  int dropMain = 0, dropAlt = 0;
  // While the alternate screen is shown, the main screen's cursor is the one saved on the
  // way in: it decides which of the main screen's rows are kept.
  resizeScreen(main, true, ncols, nrows, alt ? saved[0].cy : cy, dropMain);
  resizeScreen(altB, false, ncols, nrows, cy, dropAlt);
  // New columns get the usual stops; the program's own stops stay where they were.
  tabs.resize(size_t(ncols), 0);
  for (int x = cols; x < ncols; x++) tabs[size_t(x)] = x % 8 == 0;
  cols = ncols;
  rows = nrows;
  // Rows dropped from the top take the cursor's line up with them; the cursor follows it,
  // and so does each screen's saved cursor.
  cy = std::max(0, cy - (alt ? dropAlt : dropMain));
  cy = std::min(cy, rows - 1);
  cx = std::min(cx, cols - 1);
  const int dropped[2] = {dropMain, dropAlt};
  for (int i = 0; i < 2; i++) {
    gSaved& sv = saved[i];
    sv.cy = std::min(std::max(0, sv.cy - dropped[i]), rows - 1);
    sv.cx = std::min(sv.cx, cols - 1);
  }
  pend = false;
  top = 0;
  bot = rows - 1;
}

std::string termGrid::text() const {
  const gScreen& s = screen();
  std::string out;
  const size_t nrows = s.size();
  for (size_t y = 0; y < nrows; y++) {
    const gRow& row = s[y];
    const int cells = int(row.c.size());
    int take;
    if (row.wrapped == 0) {
      take = std::min(row.rlen, cells);
    } else {
      take = std::min(row.wrapped, cells);
      while (take > 1 && (row.c[size_t(take - 1)].fl & flPad)) take--;
    }
    const size_t start = out.size();
    for (int i = 0; i < take; i++) {
      const gCell& c = row.c[size_t(i)];
      if (c.fl & (flCont | flPad)) continue;
      if (c.ch == 0 || c.ch == 0xA0) out.push_back(' ');
      else base::appendRune(out, char32_t(c.ch));
      if (c.mk) out.append(marksOf(row, c));
    }
    const bool last = y + 1 == nrows;
    if (row.wrapped == 0 || last) {
      while (out.size() > start && out.back() == ' ') out.pop_back();
      if (!last) out.push_back('\n');
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vxm
