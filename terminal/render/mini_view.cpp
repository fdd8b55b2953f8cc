// The screen a mini view shows: a tab's last lines re-wrapped to the view's size, and its
// status line.
#include "render/views.h"

#include <algorithm>
#include <vector>

namespace term {

// Returns 1 with out filled, or 0 with out untouched, since the failing returns all come before
// the first write to out. The tab's last lines are copied into one flat tail buffer, re-wrapped as
// index ranges into it, and the visible ranges are then copied to the view.
int mini_view_build(MiniViewScreen* out, const Term* t, int cols, int rows, int scroll) {
  if (!t || cols <= 0 || rows <= 0 || t->cols < 1 || t->cols > 48000) return 0;
  const int tc = t->cols;
  const int hist = t->alt ? 0 : t->hist_count;
  // Keeps the tail within 48000 cells and 128 lines: at 80 columns 600 lines would fit, so 128 is
  // the cap; at 1000 columns the limit is 48.
  const int n = std::min({48000 / tc, 128, t->rows + hist});
  if (n < 1) return 0;
  const int first = hist + t->rows - n;  // over history then screen
  std::vector<Cell> tail(size_t(n) * size_t(tc), Cell{32, 0, 0, 0, 0, 0});
  for (int k = 0; k < n; k++) {
    int line = first + k;
    Cell* dst = &tail[size_t(k) * size_t(tc)];
    if (line < hist) {
      const HistLine* h = term_hist_line(t, line);
      if (h) std::copy(h->cells, h->cells + std::min(h->len, tc), dst);
    } else {
      std::copy(t->grid[t->alt][line - hist], t->grid[t->alt][line - hist] + tc, dst);
    }
    // A line cut at tc can end in the left half of a wide character; the pair check below would
    // then refuse the whole view.
    if (dst[tc - 1].wide == WIDE_LEFT) dst[tc - 1] = Cell{32, 0, 0, 0, 0, 0};
  }
  int cursor = -1;
  if (t->cursor_on) {
    // With n 128, 30 screen rows and cy 5, k is 103. A tail shorter than the screen can make k
    // negative, and the cursor is then left out.
    const int k = n - t->rows + t->cy;  // the cursor's screen row in the tail
    if (k >= 0 && k < n) cursor = k * tc + std::min(t->cx, tc - 1);
  }
  // Re-wrap: lines of at most `cols` cells, cut after the last blank that fits.
  struct Wrapped {
    int start, len;  // in tail indices
  };
  std::vector<Wrapped> lines;
  int cursor_line = -1, empty_run = -1;
  auto blank = [&](const Cell& c) { return c.wide != WIDE_RIGHT && (c.cp == 0 || c.cp == 32); };
  for (int k = 0; k < n; k++) {
    const Cell* row = &tail[size_t(k) * size_t(tc)];
    for (int c = 0; c < tc; c++) {
      if (row[c].wide == WIDE_RIGHT && (c == 0 || row[c - 1].wide != WIDE_LEFT)) return 0;
      if (row[c].wide == WIDE_LEFT && (c + 1 >= tc || row[c + 1].wide != WIDE_RIGHT)) return 0;
    }
    int len = tc;
    while (len > 0 && blank(row[len - 1])) len--;
    // Blanks up to the cursor are kept, so that a cursor standing after the text still has a cell
    // to appear in.
    if (cursor >= 0 && cursor / tc == k) len = std::max(len, cursor % tc + 1);
    if (len == 0) {
      if (empty_run < 0) empty_run = k;
      continue;
    }
    // A run of empty rows becomes one empty line; runs before the first text or after the last
    // leave none.
    if (empty_run >= 0 && !lines.empty()) lines.push_back({empty_run * tc, 0});
    empty_run = -1;
    int pos = 0;
    while (pos < len) {
      int rest = len - pos, take = rest;
      if (rest > cols) {
        take = -1;
        // With 10 columns and the text "hello world foo", the blank at 5 gives take 6, and the
        // next line starts at "world".
        for (int c = pos + 1; c < pos + cols; c++)
          if (blank(row[c])) take = c + 1 - pos;
        if (take < 0) {
          take = cols;
          if (row[pos + cols].wide == WIDE_RIGHT) take--;
        }
      }
      if (cursor >= 0 && cursor / tc == k && cursor % tc >= pos && cursor % tc < pos + take)
        cursor_line = int(lines.size());
      lines.push_back({k * tc + pos, take});
      pos += take;
    }
  }
  const int last = cursor_line >= 0 ? cursor_line : int(lines.size()) - 1;
  const int bottom_top = std::max(0, last - rows + 1);
  const int sc = std::min(std::max(scroll, 0), bottom_top);
  out->cols = cols, out->rows = rows;
  out->lines = int(lines.size());
  out->scroll = sc;
  out->top = bottom_top - sc;
  out->cells.assign(size_t(cols) * size_t(rows), Cell{32, 0, 0, 0, 0, 0});
  out->map.assign(size_t(cols) * size_t(rows), -1);
  out->cursor_index = -1;
  for (int r = 0; r < rows && out->top + r < int(lines.size()); r++) {
    const Wrapped& w = lines[size_t(out->top + r)];
    for (int c = 0; c < w.len && c < cols; c++) {
      out->cells[size_t(r * cols + c)] = tail[size_t(w.start + c)];
      // The map leads from a view cell back to its tail index; cells without text keep -1.
      out->map[size_t(r * cols + c)] = w.start + c;
      if (w.start + c == cursor) out->cursor_index = r * cols + c;
    }
  }
  return 1;
}

const char* mini_view_status(bool typing, bool browser, bool scrolled_back) {
  if (typing) return "Typing \u00b7 Esc returns";
  if (browser) return "Click links \u00b7 \u2197 expand";
  if (scrolled_back) return "Scroll \u2191 history \u00b7 \u2193 live";
  return "Click to type \u00b7 \u2197 expand";
}

}  // namespace term
