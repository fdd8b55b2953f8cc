// Resize and reflow: the main screen and the newest part of the history are re-cut to the
// new width, keeping the cursor and the saved cursor on the same character; the alternate
// screen is cropped and padded.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "screen_internal.h"
#include "term/term.h"

namespace {

struct OutRow {
  Cell* cells;  // malloc'ed, at least 16 cells; handed to history or copied to the screen
  int len;
  int wrap;  // its own length when more of the line follows, else 0
};

struct Point {
  bool tracked = false;
  int y = 0, x = 0, pending = 0;
  bool found = false;
  bool wrap_after = false;  // stands on the last character of a full row, its wrap pending
  int64_t offset = 0;       // within its logical line while gathering
  int64_t row = 0;          // output row
  int col = 0;
};

bool reflow_blank(const Cell& c) { return blank_looking(c); }

}  // namespace

// The re-cut itself; false (and nothing changed) when memory ran out.
static bool reflow_impl(Term* t, int W, int H, int S) {
  std::vector<OutRow> out;
  std::vector<Cell> line;
  Cell** grid = nullptr;
  uint8_t* wrapped = nullptr;
  uint16_t* used = nullptr;
  try {
    out.reserve(256);
    S = clampi(S, 0, t->hist_count);
    Point pts[2];
    if (!t->alt) {
      pts[0] = {true, t->cy, t->cx, t->wrap_next};
      pts[1] = {true, t->saved[0].y, t->saved[0].x, t->saved[0].wrap_next};
      if (pts[1].y < 0 || pts[1].y >= t->rows) pts[1].tracked = false;
    } else {
      pts[0] = {true, t->saved[0].y, t->saved[0].x, t->saved[0].wrap_next};
    }
    pts[0].y = clampi(pts[0].y, 0, t->rows - 1);
    // The last screen row to keep.
    int L = pts[0].y;
    if (pts[1].tracked) L = std::max(L, pts[1].y);
    for (int y = t->rows - 1; y > L; y--) {
      const Cell* r = t->grid[0][y];
      bool text = false;
      for (int x = 0; x < t->used[0][y] && !text; x++) text = !reflow_blank(r[x]);
      if (text) {
        L = y;
        break;
      }
    }
    auto emit_line = [&](std::vector<Point*>& here) {
      int64_t n = static_cast<int64_t>(line.size());
      while (n > 0 && reflow_blank(line[static_cast<size_t>(n - 1)])) n--;
      int64_t first_row = static_cast<int64_t>(out.size());
      int64_t start = 0;
      std::vector<int64_t> starts;
      do {
        int64_t take = std::min<int64_t>(W, n - start);
        if (take == W && line[static_cast<size_t>(start + W - 1)].wide == WIDE_LEFT) take = W - 1;
        int cap = static_cast<int>(std::max<int64_t>(take, 16));
        Cell* cells = static_cast<Cell*>(malloc(sizeof(Cell) * static_cast<size_t>(cap)));
        if (!cells) throw std::bad_alloc();
        if (take > 0) memcpy(cells, line.data() + start, sizeof(Cell) * static_cast<size_t>(take));
        bool more = start + take < n;
        out.push_back({cells, static_cast<int>(take), more ? static_cast<int>(take) : 0});
        starts.push_back(start);
        start += take;
      } while (start < n);
      for (Point* p : here) {
        size_t k = 0;
        while (k + 1 < starts.size() && p->offset >= starts[k + 1]) k++;
        int64_t rel = p->offset - starts[k];
        p->row = first_row + static_cast<int64_t>(k) + rel / W;
        p->col = static_cast<int>(rel % W);
        int64_t last = static_cast<int64_t>(out.size()) - 1;
        // Right after a line that ends exactly at a row's end: the cursor that printed the
        // last character would stand on it with its wrap pending, so that what follows
        // continues the line instead of starting one.
        if (p->row == last + 1 && p->offset == n && n > 0 && out.back().len == W) {
          p->row = last;
          p->col = W - 1;
          p->wrap_after = true;
        }
        if (p->row > last) {
          if (p == &pts[0]) {
            while (static_cast<int64_t>(out.size()) - 1 < p->row) {
              Cell* cells = static_cast<Cell*>(malloc(sizeof(Cell) * 16));
              if (!cells) throw std::bad_alloc();
              out.push_back({cells, 0, 0});
            }
          } else {
            p->row = last;
            p->col = W - 1;
          }
        }
      }
      line.clear();
      here.clear();
    };
    std::vector<Point*> here;
    for (int k = S; k < t->hist_count; k++) {
      const HistLine* h = term_hist_line(t, k);
      line.insert(line.end(), h->cells, h->cells + h->len);
      if (h->wrap > h->len) line.insert(line.end(), static_cast<size_t>(h->wrap - h->len), kDefaultBlank);
      if (h->wrap == 0) emit_line(here);
    }
    for (int y = 0; y <= L; y++) {
      const Cell* r = t->grid[0][y];
      bool wr = t->wrapped[0][y] != 0;
      int n = t->cols;
      if (wr) {
        while (n > 1 && r[n - 1].wide == WIDE_FILL) n--;
      }
      for (Point& p : pts) {
        if (p.tracked && !p.found && p.y == y) {
          p.found = true;
          p.offset = static_cast<int64_t>(line.size()) + p.x;
          here.push_back(&p);
        }
      }
      line.insert(line.end(), r, r + n);
      if (!wr || y == L) emit_line(here);
    }
    // Split: rows above the screen go to history, never the cursor's row.
    int64_t total = static_cast<int64_t>(out.size());
    int64_t T = std::max<int64_t>(0, std::min<int64_t>(total - H, pts[0].row));
    if (!term_alloc_screen(&grid, &wrapped, &used, W, H)) throw std::bad_alloc();
    if (T > 0 && !hist_ready(t)) throw std::bad_alloc();
    // From here on nothing fails: rebuild history, numbering, marks and the screen.
    const int64_t old_first = t->base_line - t->hist_count;
    const int64_t old_s_line = old_first + S;
    for (int k = S; k < t->hist_count; k++) {
      HistLine* h = term_hist_line(t, k);
      free(h->cells);
      *h = HistLine{nullptr, 0, 0, 0};
    }
    t->hist_count = S;
    int64_t dropped = 0;
    for (int64_t i = 0; i < T; i++) {
      OutRow& o = out[static_cast<size_t>(i)];
      int slot;
      if (t->hist_count == TERM_HIST) {
        slot = t->hist_start;
        t->hist_start = (t->hist_start + 1) % TERM_HIST;
        dropped++;
      } else {
        slot = (t->hist_start + t->hist_count) % TERM_HIST;
        t->hist_count++;
      }
      hist_touch(t, slot);
      HistLine& h = t->hist[slot];
      free(h.cells);
      h.cells = o.cells;
      h.len = o.len;
      h.wrap = o.wrap;
      h.cap = std::max(o.len, 16);
      o.cells = nullptr;
    }
    t->base_line = old_first + dropped + t->hist_count;
    const int64_t new_first = t->base_line - t->hist_count;
    int nm = 0;
    for (int i = 0; i < t->nmarks; i++) {
      if (t->marks[i] >= new_first && t->marks[i] < old_s_line) t->marks[nm++] = t->marks[i];
    }
    t->nmarks = nm;
    for (int j = 0; j < H; j++) {
      int64_t k = T + j;
      if (k >= total) break;
      OutRow& o = out[static_cast<size_t>(k)];
      Cell* r = grid[j];
      memcpy(r, o.cells, sizeof(Cell) * static_cast<size_t>(o.len));
      used[j] = static_cast<uint16_t>(o.len);
      if (o.wrap) {
        wrapped[j] = 1;
        for (int x = o.len; x < W; x++) {
          r[x] = kDefaultBlank;
          r[x].wide = WIDE_FILL;
        }
        used[j] = static_cast<uint16_t>(W);
      }
    }
    for (OutRow& o : out) free(o.cells);
    out.clear();
    term_free_screen(t->grid[0], t->wrapped[0], t->used[0], t->rows);
    t->grid[0] = grid;
    t->wrapped[0] = wrapped;
    t->used[0] = used;
    // Points.
    for (int i = 0; i < 2; i++) {
      Point& p = pts[i];
      if (!p.tracked) continue;
      int col = p.col, pend = 0;
      if (p.wrap_after) {
        pend = 1;
      } else if (p.pending) {
        if (col + 1 >= W) {
          col = W - 1;
          pend = 1;
        } else {
          col++;
        }
      }
      int row = static_cast<int>(clampi(static_cast<int>(std::min<int64_t>(p.row - T, H - 1)), 0, H - 1));
      col = std::min(col, W - 1);
      if (!t->alt && i == 0) {
        t->cy = row;
        t->cx = col;
        t->wrap_next = pend;
      } else {
        t->saved[0].y = row;
        t->saved[0].x = col;
        t->saved[0].wrap_next = pend;
      }
    }
    if (S == 0) {
      t->reflow_width = W;
      t->reflow_pending = 0;
    }
    if (t->view > t->hist_count) t->view = t->hist_count;
  } catch (const std::bad_alloc&) {
    // Keep the old screen and history as they were.
    for (OutRow& o : out) free(o.cells);
    if (grid) term_free_screen(grid, wrapped, used, H);
    return false;
  }
  return true;
}

int reflow_main(Term* t, int W, int H, int S) {
  reflow_impl(t, W, H, S);
  return W - 1;
}

void term_resize(Term* t, int C, int R) {
  if (C < 3) C = 2;
  if (R < 2) R = 1;
  C = std::min(C, 32767);
  R = std::min(R, 32767);
  if (C == t->cols && R == t->rows) return;
  const int oldC = t->cols, oldR = t->rows;
  // The new alternate screen and tab stops first, so a failure leaves the old state.
  Cell** agrid = nullptr;
  uint8_t* awrapped = nullptr;
  uint16_t* aused = nullptr;
  if (!term_alloc_screen(&agrid, &awrapped, &aused, C, R)) return;
  auto* tabs = static_cast<uint8_t*>(calloc(static_cast<size_t>(C), 1));
  if (!tabs) {
    term_free_screen(agrid, awrapped, aused, R);
    return;
  }
  // Re-cut the main screen and history (it sets the main grid to C × R).
  bool ok;
  if (t->hist_count <= 500 || (engineState().g_reflow_all & 1)) {
    ok = reflow_impl(t, C, R, 0);
  } else {
    int found = -1;
    int lo = t->hist_count - 1000;
    for (int k = t->hist_count - 501; k >= std::max(lo, 0); k--) {
      if (term_hist_line(t, k)->wrap == 0) {
        found = k;
        break;
      }
    }
    if (found >= 0) {
      ok = reflow_impl(t, C, R, found + 1);
    } else if (lo < 0) {
      ok = reflow_impl(t, C, R, 0);
    } else {
      ok = reflow_impl(t, C, R, lo);
    }
    if (ok && C != t->reflow_width) t->reflow_pending = 1;
  }
  if (!ok) {
    // Memory ran out: the old size and contents stay.
    term_free_screen(agrid, awrapped, aused, R);
    free(tabs);
    return;
  }
  // Alternate screen: cropped and padded at the top-left, not re-cut.
  for (int y = 0; y < std::min(oldR, R); y++) {
    int keep = std::min(oldC, C);
    memcpy(agrid[y], t->grid[1][y], sizeof(Cell) * static_cast<size_t>(keep));
    if (C < oldC && keep > 0 && agrid[y][keep - 1].wide == WIDE_LEFT) agrid[y][keep - 1] = kDefaultBlank;
    if (keep > 0 && agrid[y][0].wide == WIDE_RIGHT) agrid[y][0] = kDefaultBlank;
  }
  for (int y = 0; y < R; y++) {
    awrapped[y] = 0;
    aused[y] = static_cast<uint16_t>(C);
  }
  term_free_screen(t->grid[1], t->wrapped[1], t->used[1], oldR);
  t->grid[1] = agrid;
  t->wrapped[1] = awrapped;
  t->used[1] = aused;
  for (int x = 0; x < C; x++) tabs[x] = x < oldC ? t->tabstops[x] : (x % 8 == 0);
  free(t->tabstops);
  t->tabstops = tabs;
  t->cols = C;
  t->rows = R;
  if (t->alt) {
    t->cx = std::min(t->cx, C - 1);
    t->cy = std::min(t->cy, R - 1);
    t->wrap_next = 0;
  }
  for (auto& s : t->saved) {
    if (s.x >= C) s.x = C - 1;
    s.y = clampi(s.y, 0, R - 1);
  }
  t->top = 0;
  t->bottom = R - 1;
  t->view = 0;
  t->changed = 1;
}
