// The cell grid and its frame writer. Every byte the client sends the terminal while it runs is
// made here: moves (to a place, or short steps from a known one), SGR sequences that start from
// a reset, erases in the current background where the terminal has them, and the client's own
// width table, so the picture does not depend on terminfo or the locale.
#include "tui/screen.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace vxm {

namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h\x1b[?25l";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";

// Characters that would move the terminal's cursor or change the direction of what follows
// are never drawn.
bool dropped(int32_t r) { return unsafeRune(r); }

int32_t next(std::string_view s, size_t& i) {
  auto [cp, n] = base::decodeRune(s.substr(i));
  i += n ? n : 1;
  return static_cast<int32_t>(cp);
}

void putRune(std::string& out, int32_t r) { base::appendRune(out, static_cast<char32_t>(r)); }

void appendNum(std::string& out, int v) {
  char buf[16];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// The decimal digits of a number of 0 or more.
int digits(int v) {
  int n = 1;
  for (; v >= 10; v /= 10) n++;
  return n;
}

constexpr tColor kReal = tColor(1) << 24;

// A cell that looks like an erased one in its background: a blank without underline, the one
// attribute a blank shows.
bool blankLike(const tCell& c) { return c.r == ' ' && !(c.st.attr & attrUnderline); }

// The columns of a cell's character, the common narrow ones without the table.
int widthOf(int32_t r) { return r >= 0x20 && r < 0x300 ? 1 : runeWidth(r); }

void placeAt(std::string& out, int row, int col) {
  out += "\x1b[";
  appendNum(out, row + 1);
  out += ';';
  appendNum(out, col + 1);
  out += 'H';
}

}  // namespace

bool unsafeRune(int32_t r) {
  return r < 32 || r == 127 || (r >= 0x80 && r <= 0x9F) || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

tScreen newScreen(int w, int h, colorMode mode) {
  tScreen s;
  s.mode = mode;
  s.resize(w, h);
  return s;
}

void tScreen::resize(int nw, int nh) {
  nw = std::max(nw, 1);
  nh = std::max(nh, 1);
  if (nw == w && nh == h && !cells.empty()) return;
  w = nw;
  h = nh;
  cells.assign(static_cast<size_t>(w) * static_cast<size_t>(h), tCell{});
  full = true;
}

void tScreen::clear(tColor fg, tColor bg) { std::fill(cells.begin(), cells.end(), tCell{' ', tStyle{fg, bg, 0}}); }

void tScreen::set(int x, int y, int32_t r, tStyle st) {
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  cells[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = tCell{r, st};
}

void tScreen::fill(int x, int y, int width, int height, int32_t r, tStyle st) {
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + std::max(width, 0), w), y1 = std::min(y + std::max(height, 0), h);
  for (int yy = y0; yy < y1; yy++)
    for (int xx = x0; xx < x1; xx++) cells[static_cast<size_t>(yy) * static_cast<size_t>(w) + xx] = tCell{r, st};
}

int tScreen::text(int x, int y, std::string_view s, tColor fg, tColor bg, uint8_t attr, int max) {
  tStyle st{fg, bg, attr};
  int adv = 0;
  for (size_t i = 0; i < s.size();) {
    int32_t r = next(s, i);
    if (dropped(r)) continue;
    int rw = runeWidth(r);
    if (rw == 0) continue;
    if (adv + rw > max) break;
    set(x + adv, y, r, st);
    if (rw == 2) set(x + adv + 1, y, 0, st);
    adv += rw;
  }
  return adv;
}

void tScreen::flush(std::string& out) {
  diff(out);
  keep();
}

void tScreen::diff(std::string& out) {
  size_t start = out.size();
  out += kSyncBegin;
  bool all = full || prev.empty() || w != pw || h != ph;
  // What a blank erased on the terminal looks like: its background only.
  auto shown = [this](tColor bg) { return mode == colorNone || !(bg & kReal) ? tColor(0) : bg; };
  // A style whose blanks look like this blank.
  auto blankFits = [&](const tStyle& st, tColor bg) { return !(st.attr & attrUnderline) && shown(st.bg) == bg; };
  // On a full repaint the screen is erased first, in the background most blanks have when the
  // terminal erases in the current background: those blanks then need no byte at all.
  tColor erased = 0;
  int knownX = -1, knownY = -1;
  bool styled = false;
  tStyle last;
  if (all) {
    out += "\x1b[0m\x1b[H\x1b[2J";
    knownX = knownY = 0;
    tColor ground = groundColor();
    if (ground != 0 && bce) {
      sgr(out, 0, ground, 0, mode);
      out += "\x1b[J";
      last = tStyle{0, ground, 0};
      styled = true;
      erased = ground;
    }
  }
  const tCell* c = cells.data();
  const tCell* p = prev.data();
  auto owed = [&](size_t i) { return all || !(c[i] == p[i]); };  // the terminal does not show it yet
  // No byte at all: unchanged since the last frame, or on a full repaint a blank the erase made.
  auto needless = [&](size_t i) {
    const tCell& k = c[i];
    if (!all) return k == p[i];
    if (!blankLike(k)) return false;
    return erased ? k.st.bg == erased : shown(k.st.bg) == 0;
  };

  // First the pieces to write, row by row: runs of characters in one style (blanks take any
  // style of their background), and blank runs the terminal erases (to the end of the row,
  // or a count of cells) where that is shorter than writing the blanks that changed.
  segs_.clear();
  groups_.clear();
  groupIndex_.clear();
  plainByBg_.clear();
  auto groupOf = [&](const tStyle& st) {
    uint64_t key = (uint64_t(st.fg & 0x1ffffff) << 33) | (uint64_t(st.bg & 0x1ffffff) << 8) | st.attr;
    auto [it, added] = groupIndex_.try_emplace(key, static_cast<uint32_t>(groups_.size()));
    if (added) {
      groups_.push_back(st);
      if (!(st.attr & attrUnderline)) plainByBg_.try_emplace(shown(st.bg), it->second);
    }
    return it->second;
  };
  // A piece that only erases or holds only blanks goes with a style already in use whose
  // blanks look the same: the one just used on this row, else any.
  auto flexGroup = [&](const tStyle& st, int y) {
    tColor bg = shown(st.bg);
    if (!segs_.empty() && segs_.back().y == y && blankFits(groups_[segs_.back().group], bg)) return segs_.back().group;
    if (auto it = plainByBg_.find(bg); it != plainByBg_.end()) return it->second;
    return groupOf(st);
  };
  for (int y = 0; y < h; y++) {
    size_t row = static_cast<size_t>(y) * static_cast<size_t>(w);
    // An unchanged row costs one comparison of its bytes; a difference there may be padding
    // only, which the cell comparison below sorts out.
    if (!all && std::memcmp(c + row, p + row, static_cast<size_t>(w) * sizeof(tCell)) == 0) continue;
    for (int x = 0; x < w;) {
      const tCell& cell = c[row + x];
      if ((cell.r == 0 && x > 0) || needless(row + x)) {
        // On a full repaint the rest of a row is most often the erased blank throughout: one
        // comparison of its bytes skips it.
        if (all && cell.r == ' ') {
          if (groundRow_.size() < static_cast<size_t>(w) || std::memcmp(groundRow_.data(), &cell, sizeof cell) != 0)
            groundRow_.assign(static_cast<size_t>(w), cell);
          if (std::memcmp(c + row + x, groundRow_.data(), static_cast<size_t>(w - x) * sizeof(tCell)) == 0) break;
        }
        x++;
        continue;
      }
      if (blankLike(cell)) {
        tColor bg = shown(cell.st.bg);
        int e = x + 1, changed = 1;
        while (e < w && blankLike(c[row + e]) && shown(c[row + e].st.bg) == bg) {
          if (owed(row + e)) changed++;
          e++;
        }
        bool toEnd = e == w;
        int n = e - x;
        if ((bce || bg == 0) && ((toEnd && changed > 3) || (!toEnd && changed > 2 * (3 + digits(n))))) {
          segs_.push_back({y, x, n, flexGroup(cell.st, y), toEnd ? segEraseLine : segErase});
          x = e;
          continue;
        }
      }
      // Characters from here while they fit one style; a few cells the terminal already
      // shows are written again when that spares a move.
      tStyle st = cell.st;
      bool onlyBlanks = blankLike(cell);
      int end = x, at = x, spare = 0;
      while (at < w) {
        const tCell& k = c[row + at];
        if (k.r == 0 && at > 0) {
          at++;
          continue;
        }
        bool fits = k.st == st || (blankLike(k) && blankFits(st, shown(k.st.bg)));
        if (!fits && onlyBlanks && !blankLike(k)) {
          // The blanks so far take this character's style when its blanks look the same.
          fits = blankFits(k.st, shown(st.bg)) && !(st.attr & attrUnderline);
          if (fits) st = k.st;
        }
        if (!fits) break;
        if (at > x && needless(row + at)) {
          // Written again only as a narrow character, and only a few in a row.
          if (k.r >= 0x80 || k.r < 0x20 || ++spare > 3) break;
          at++;
          continue;
        }
        if (at > x && blankLike(k) && at + 1 < w) {
          // A long blank run ahead is a piece of its own.
          int e = at + 1;
          while (e < w && blankLike(c[row + e]) && shown(c[row + e].st.bg) == shown(k.st.bg)) e++;
          if (e - at > 10 && (bce || shown(k.st.bg) == 0)) break;
        }
        if (!blankLike(k)) onlyBlanks = false;
        spare = 0;
        int rw = std::max(widthOf(k.r), 1);
        at += rw;
        end = std::min(at, w);
      }
      segs_.push_back({y, x, end - x, onlyBlanks ? flexGroup(st, y) : groupOf(st), segText});
      x = end;
    }
  }

  // Then the pieces style by style, in the order each style first came, each style's pieces in
  // row order: one SGR sequence per style, not one per change along the rows.
  order_.resize(segs_.size());
  {
    std::vector<uint32_t>& first = starts_;
    first.assign(groups_.size() + 1, 0);
    for (const auto& sg : segs_) first[sg.group + 1]++;
    for (size_t g = 0; g < groups_.size(); g++) first[g + 1] += first[g];
    for (size_t i = 0; i < segs_.size(); i++) order_[first[segs_[i].group]++] = static_cast<uint32_t>(i);
  }
  // Moves from a known place, down or along the row (a carriage return, a backspace, steps
  // down and sideways), where they are shorter than a move to the place; never from the
  // right edge, where terminals differ on where the cursor stands.
  std::string rel;
  auto step = [&](int n, char dir) {
    rel += "\x1b[";
    if (n > 1) appendNum(rel, n);
    rel += dir;
  };
  auto moveTo = [&](int y, int x) {
    if (x == knownX && y == knownY) return;
    size_t absolute = 4 + static_cast<size_t>(digits(y + 1) + digits(x + 1));
    rel.clear();
    if (knownX >= 0 && knownY >= 0 && y >= knownY) {
      int from = knownX;
      if (x == 0 && from > 0) {
        rel += '\r';
        from = 0;
      }
      if (y > knownY) step(y - knownY, 'B');
      if (x > from) step(x - from, 'C');
      else if (x == from - 1) rel += '\b';
      else if (x < from) step(from - x, 'D');
    }
    if (!rel.empty() && rel.size() < absolute) out += rel;
    else placeAt(out, y, x);
    knownX = x;
    knownY = y;
  };
  for (uint32_t i : order_) {
    const seg& sg = segs_[i];
    const tStyle& st = groups_[sg.group];
    moveTo(sg.y, sg.x);
    size_t row = static_cast<size_t>(sg.y) * static_cast<size_t>(w);
    if (sg.kind != segText) {
      if (!styled || !blankFits(last, shown(c[row + sg.x].st.bg))) {
        sgr(out, st.fg, st.bg, st.attr, mode);
        last = st;
        styled = true;
      }
      if (sg.kind == segEraseLine) {
        out += "\x1b[K";
      } else {
        out += "\x1b[";
        appendNum(out, sg.n);
        out += 'X';
      }
      continue;
    }
    if (!styled || last != st) {
      // Blanks alone are content with any style of their background.
      bool blanks = true;
      for (int x = sg.x; x < sg.x + sg.n && blanks; x++) blanks = blankLike(c[row + x]);
      if (!styled || !blanks || !blankFits(last, shown(st.bg))) {
        sgr(out, st.fg, st.bg, st.attr, mode);
        last = st;
        styled = true;
      }
    }
    int x = sg.x;
    for (; x < sg.x + sg.n;) {
      const tCell& k = c[row + x];
      if (k.r == 0 && x > 0) {
        x++;
        continue;
      }
      int rw = widthOf(k.r);
      if (k.r == 0 || (rw == 2 && x + 1 >= w)) {
        // A wide character's right half off the screen would make the terminal wrap (and
        // scroll at the bottom): a blank stands in for it.
        out += ' ';
        rw = 1;
      } else if (k.r < 0x80) {
        out += static_cast<char>(k.r);
      } else {
        putRune(out, k.r);
      }
      x += std::max(rw, 1);
    }
    knownX = x;
    knownY = sg.y;
    if (knownX >= w) knownX = knownY = -1;
  }
  out += "\x1b[0m";
  if (cursorX >= 0) {
    placeAt(out, cursorY, cursorX);
    out += "\x1b[?25h";
  }
  out += kSyncEnd;
  lastBytes = out.size() - start;
}

void tScreen::keep() {
  if (prev.size() != cells.size()) prev = cells;
  else std::copy(cells.begin(), cells.end(), prev.begin());
  pw = w;
  ph = h;
  full = false;
}

tColor tScreen::groundColor() const {
  if (mode == colorNone) return 0;
  // The background of most blanks; a few backgrounds at most are in use on one screen.
  constexpr int kSlots = 8;
  tColor bgs[kSlots] = {};
  size_t counts[kSlots] = {};
  int used = 0;
  // One cell in 13 is enough to tell (a count prime to the usual widths, so that every column
  // is looked at down the rows); a wrong guess costs bytes, never the picture.
  for (size_t i = 0; i < cells.size(); i += 13) {
    if (!blankLike(cells[i])) continue;
    tColor bg = cells[i].st.bg;
    int k = 0;
    while (k < used && bgs[k] != bg) k++;
    if (k == used && used < kSlots) bgs[used++] = bg;
    if (k < used) counts[k]++;
  }
  int best = -1;
  for (int k = 0; k < used; k++)
    if (best < 0 || counts[k] > counts[best]) best = k;
  return best >= 0 && (bgs[best] & kReal) ? bgs[best] : 0;
}

void sgr(std::string& out, tColor fg, tColor bg, uint8_t attr, colorMode mode) {
  out += "\x1b[0";
  if (attr & attrBold) out += ";1";
  if ((attr & attrDim) && mode == colorNone) out += ";2";
  if (attr & attrItalic) out += ";3";
  if (attr & attrUnderline) out += ";4";
  color(out, fg, 38, mode);
  color(out, bg, 48, mode);
  out += 'm';
}

void color(std::string& out, tColor c, int base, colorMode mode) {
  if (!(c & (tColor(1) << 24)) || mode == colorNone) return;
  int r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
  out += ';';
  appendNum(out, base);
  if (mode == colorTrue) {
    out += ";2;";
    appendNum(out, r);
    out += ';';
    appendNum(out, g);
    out += ';';
    appendNum(out, b);
  } else {
    out += ";5;";
    appendNum(out, xterm256(r, g, b));
  }
}

int xterm256(int r, int g, int b) {
  static constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
  auto nearest = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; i++)
      if ((v - levels[i]) * (v - levels[i]) < (v - levels[best]) * (v - levels[best])) best = i;
    return best;
  };
  int ri = nearest(r), gi = nearest(g), bi = nearest(b);
  int gray = std::clamp(((r + g + b) / 3 - 3) / 10, 0, 23);
  int gv = 8 + 10 * gray;
  auto sq = [](int a, int b2) { return (a - b2) * (a - b2); };
  int dGray = sq(r, gv) + sq(g, gv) + sq(b, gv);
  int dCube = sq(r, levels[ri]) + sq(g, levels[gi]) + sq(b, levels[bi]);
  if (dGray < dCube) return 232 + gray;
  return 16 + 36 * ri + 6 * gi + bi;
}

int runeWidth(int32_t r) {
  if (r == 0 || (r >= 0x300 && r <= 0x36F) || (r >= 0x200B && r <= 0x200F) || (r >= 0xFE00 && r <= 0xFE0F) ||
      r == 0x20E3)
    return 0;
  if ((r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF && r != 0x303F) || (r >= 0xAC00 && r <= 0xD7A3) ||
      (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
      (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) || (r >= 0x1F900 && r <= 0x1F9FF) ||
      (r >= 0x20000 && r <= 0x3FFFD))
    return 2;
  return 1;
}

int strWidth(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) n += runeWidth(next(s, i));
  return n;
}

std::string clip(std::string_view s, int max) {
  if (max < 1) return {};
  if (strWidth(s) <= max) return std::string(s);
  std::string out;
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    int32_t r = next(s, i);
    int rw = runeWidth(r);
    if (used + rw > max - 1) break;
    out.append(s.substr(at, i - at));
    used += rw;
  }
  return out + "\u2026";
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    bool last = nl == std::string_view::npos;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (last) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> wrapText(std::string_view s, int width) {
  width = std::max(width, 1);
  std::vector<std::string> out;
  for (const std::string& line : splitLines(s)) {
    if (line.empty()) {
      out.emplace_back();
      continue;
    }
    std::u32string piece;
    int pieceW = 0;
    long space = -1;
    auto emit = [&](size_t n) {
      std::string t;
      for (size_t k = 0; k < n; k++) putRune(t, static_cast<int32_t>(piece[k]));
      out.push_back(std::move(t));
    };
    for (size_t i = 0; i < line.size();) {
      int32_t r = next(line, i);
      if (r == '\t') r = ' ';
      int rw = runeWidth(r);
      if (pieceW + rw > width) {
        if (space <= 0) {
          emit(piece.size());
          piece.clear();
        } else {
          emit(static_cast<size_t>(space));
          piece.erase(0, static_cast<size_t>(space) + 1);
        }
        pieceW = 0;
        for (char32_t c : piece) pieceW += runeWidth(static_cast<int32_t>(c));
        space = -1;
        // What was carried can still leave no room: a blank after only zero-width marks
        // carries nearly the whole row.
        if (!piece.empty() && pieceW + rw > width) {
          emit(piece.size());
          piece.clear();
          pieceW = 0;
        }
      }
      if (r == ' ') space = static_cast<long>(piece.size());
      piece.push_back(static_cast<char32_t>(r));
      pieceW += rw;
    }
    emit(piece.size());
  }
  return out;
}

}  // namespace vxm
