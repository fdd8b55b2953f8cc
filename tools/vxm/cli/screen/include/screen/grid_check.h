// Checks of termGrid states for the tests and the fuzz target: the invariants that hold after
// every operation, and the comparison of a grid with the one its snapshot or frames rebuild.
// Each returns an empty text when all is well, else what differs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "screen/termgrid.h"

namespace vxm::gridcheck {

/// Joins texts (the tests' way around a false -Warray-bounds of g++ 12 on string operator+).
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

inline std::string invariants(const termGrid& g) {
  if (g.cols < 1 || g.rows < 1 || g.cols > 9999 || g.rows > 9999) return fmt::format("size {}x{}", g.cols, g.rows);
  for (const auto* s : {&g.main, &g.altB}) {
    if (int(s->size()) != g.rows) return fmt::format("screen has {} rows, not {}", s->size(), g.rows);
    for (const gRow& r : *s) {
      if (int(r.c.size()) < g.cols) return fmt::format("row of {} cells", r.c.size());
      for (const gCell& c : r.c)
        if (c.mk > r.marks.size()) return fmt::format("marks {} of {}", c.mk, r.marks.size());
    }
  }
  if (int(g.tabs.size()) != g.cols) return fmt::format("{} tab stops", g.tabs.size());
  if (g.cx < 0 || g.cx > g.cols - 1 || g.cy < 0 || g.cy > g.rows - 1) return fmt::format("cursor {},{}", g.cx, g.cy);
  if (g.pend && g.cx != g.cols - 1) return "pending wrap away from the last column";
  if (g.top < 0 || g.top > g.bot || g.bot > g.rows - 1) return fmt::format("region {}..{}", g.top, g.bot);
  if (g.maxHist <= 0 && (!g.hist.empty() || g.pushed != 0)) return "history without a limit";
  if (g.maxHist > 0 && int64_t(g.hist.size()) > g.maxHist + g.maxHist / 7 + 1)
    return fmt::format("history of {} lines", g.hist.size());
  if (int64_t(g.hist.size()) > g.pushed) return "more history lines than ever pushed";
  for (size_t i = 0; i < g.hist.size(); i++)
    if (g.hist.row(i).c.empty()) return "history line without cells";
  return {};
}

// A cell as a terminal of `cols` columns shows it: the left half of a wide character in the
// last column, its right half cut off (auto-wrap off, or a narrowed screen), shows a space;
// so does a wrap pad anywhere but at the end of a row that runs on (after a resize).
inline gCell shownCell(const gRow& r, int x, int cols) {
  gCell c = r.c[size_t(x)];
  const bool pad = (c.fl & flPad) && !(x == cols - 1 && r.wrapped > 0);
  if ((x == cols - 1 && (c.fl & flWide)) || pad) {
    c.ch = 0x20;
    c.fl = 0;
  }
  return c;
}

// Cells of two rows as the screen shows them: a blank past the written part shows only its
// background, underline and inverse. The combining marks are compared by their text. Only
// whether a row runs on is compared: after a resize a row may have run on at another width
// than the screen's.
inline std::string sameRow(const gRow& a, const gRow& b, int cols, const char* where, int y) {
  if ((a.wrapped > 0) != (b.wrapped > 0))
    return fmt::format("{} row {}: wrapped {} vs {}", where, y, a.wrapped, b.wrapped);
  for (int x = 0; x < cols; x++) {
    gCell p = shownCell(a, x, cols);
    gCell q = shownCell(b, x, cols);
    const std::string_view pm = marksOf(a, p), qm = marksOf(b, q);
    p.mk = q.mk = 0;
    if (p == q && pm == qm) continue;
    const bool blank = p.ch == 0x20 && p.fl == 0 && q.ch == 0x20 && q.fl == 0 && pm.empty() && qm.empty();
    constexpr uint8_t seen = atUnderline | atInverse;
    if (blank && x >= a.rlen && p.bg == q.bg && (p.at & seen) == (q.at & seen) && !(p.at & atInverse)) continue;
    return fmt::format("{} row {} col {}: ch {:x}/{:x} fg {}/{} bg {}/{} at {}/{} fl {}/{} marks {:?}/{:?}", where, y,
                       x, p.ch, q.ch, p.fg, q.fg, p.bg, q.bg, p.at, q.at, p.fl, q.fl, pm, qm);
  }
  return {};
}

/// The text of the history from line `from` on: rows that ran on and are as wide as the grid
/// or wider are joined to the next, other rows end a line, and so does the newest row (the
/// screen starts a row of its own); trailing spaces of a line are dropped.
inline std::string historyText(const termGrid& g, size_t from) {
  std::string out;
  for (size_t i = from; i < g.hist.size(); i++) {
    const gRow& row = g.hist.row(i);
    const int cells = int(row.c.size());
    const bool joins = row.wrapped > 0 && cells >= g.cols;
    // A row that runs on is replayed through its last cell, blanks after a widening too.
    int take = row.wrapped > 0 ? cells : std::min(row.rlen, cells);
    while (take > 1 && row.wrapped > 0 && (row.c[size_t(take - 1)].fl & flPad)) take--;
    for (int x = 0; x < take; x++) {
      const gCell& c = row.c[size_t(x)];
      if (c.fl & (flCont | flPad)) continue;
      if (c.ch == 0 || c.ch == 0xA0) out.push_back(' ');
      else
        out.append(fmt::format("{}", char32_t(c.ch) < 0x80 ? std::string(1, char(c.ch)) : fmt::format("<{:x}>", c.ch)));
      out.append(marksOf(row, c));
    }
    if (!joins || i + 1 == g.hist.size()) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out.push_back('\n');
    }
  }
  return out;
}

/// `b` was fed the snapshot of `a`: the same cells, cursor, modes, title and history text,
/// except what a snapshot does not carry.
inline std::string sameState(const termGrid& a, const termGrid& b) {
  if (a.cols != b.cols || a.rows != b.rows) return "size";
  for (int y = 0; y < a.rows; y++) {
    std::string d = sameRow(a.main[size_t(y)], b.main[size_t(y)], a.cols, "main", y);
    if (d.empty() && a.alt) d = sameRow(a.altB[size_t(y)], b.altB[size_t(y)], a.cols, "alt", y);
    if (!d.empty()) return d;
  }
  if (a.alt != b.alt) return "alt";
  if (a.cx != b.cx || a.cy != b.cy) return fmt::format("cursor {},{} vs {},{}", a.cx, a.cy, b.cx, b.cy);
  if (a.fg != b.fg || a.bg != b.bg || a.at != b.at) return "pen";
  if (a.top != b.top || a.bot != b.bot) return "region";
  if (a.awm != b.awm || a.cursorOn != b.cursorOn || a.paste != b.paste || a.appCursor != b.appCursor ||
      a.mouse != b.mouse || a.sgr != b.sgr || a.urxvt != b.urxvt || a.altScroll != b.altScroll || a.focus != b.focus ||
      a.sync != b.sync)
    return "modes";
  if (a.title != b.title) return "title";
  if (a.g0Graphics != b.g0Graphics) return "character set";
  if (a.origin != b.origin) return "origin mode";
  if (a.tabs != b.tabs) return "tab stops";
  auto savedText = [](const gSaved& s) {
    return fmt::format("{},{} pen {} {} {} origin {} graphics {}", s.cx, s.cy, s.fg, s.bg, s.at, s.origin,
                       s.g0Graphics);
  };
  // The slot of the screen shown, and the main screen's while the alternate one is shown.
  for (int i : {int(a.alt), 0}) {
    if (!(a.saved[i] == b.saved[i]))
      return fmt::format("saved cursor {}: {} vs {}", i, savedText(a.saved[i]), savedText(b.saved[i]));
    if (!a.alt) break;
  }
  size_t n = a.hist.size();
  if (a.maxHist > 0 && n > size_t(a.maxHist)) n = size_t(a.maxHist);
  bool resized = false;
  for (size_t i = a.hist.size() - n; i < a.hist.size(); i++) resized |= int(a.hist.row(i).c.size()) != a.cols;
  if (resized) {
    // Lines made at another width take other rows in a terminal of this one: wider lines
    // wrap, so the receiver may have more lines and trim sooner. Their text must agree.
    const std::string ta = historyText(a, a.hist.size() - n), tb = historyText(b, 0);
    const bool agree = ta.size() >= tb.size() ? ta.ends_with(tb) : tb.ends_with(ta);
    if (!agree) return fmt::format("history text {:?} vs {:?}", ta, tb);
    return {};
  }
  if (b.hist.size() != n) return fmt::format("history {} vs {}", n, b.hist.size());
  for (size_t i = 0; i < n; i++)
    if (a.hist[a.hist.size() - n + i].bytes() != b.hist[i].bytes())
      return fmt::format("history line {}: {:?} vs {:?}", i, a.hist[a.hist.size() - n + i].bytes(), b.hist[i].bytes());
  return {};
}

/// What the viewer shows equals the frame.
inline std::string sameFrame(const gFrame& want, const gFrame& got) {
  if (want.cols != got.cols || want.rows != got.rows || want.alt != got.alt) return "frame shape";
  for (size_t i = 0; i < want.lines.size(); i++)
    if (want.lines[i] != got.lines[i])
      return fmt::format("frame line {}: {:?} vs {:?}", i, want.lines[i], got.lines[i]);
  if (want.tail != got.tail) return fmt::format("frame tail {:?} vs {:?}", want.tail, got.tail);
  return {};
}

}  // namespace vxm::gridcheck
