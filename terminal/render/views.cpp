#include "render/views.h"

#include <algorithm>
#include <climits>

#include "render/display.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/settings.h"
#include "render/winstate.h"

namespace term {

TabView g_tvs[kViewSlots];
int g_settings_open = 0;

namespace {

constexpr uint32_t kShowMs = 10000, kFadeMs = 300;

bool tab_exists(uint32_t id) {
  if (!g_panel_source || id == 0) return false;
  for (int i = 0; i < g_panel_source->tab_count(); i++)
    if (g_panel_source->tab(i, 0).id == id) return true;
  return false;
}

void close_slot(TabView& v) {
  v.open = v.phase = v.held = v.placed = 0;
  v.alpha = 0;
  v.shown_ms = v.fade_ms = 0;
  v.tab_id = 0;
  v.scroll = 0;
  v.current = PlacementResult{};
}

void close_gone_views() {
  for (int s = 2; s < kViewSlots; s++)
    if (g_tvs[s].open && !tab_exists(g_tvs[s].tab_id)) close_slot(g_tvs[s]);
}

bool overlap(const TvRect& a, const TvRect& b) {
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

bool same(const TvRect& a, const TvRect& b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

bool pointer_in(const TabView& v) {
  if (!v.placed || g_mouse_x < 0 || g_mouse_y < 0 || g_sel_drag) return false;
  const int cw = std::max(1, font_cell_w(g_tfont)), ch = std::max(1, font_cell_h(g_tfont));
  const int x = (g_mouse_x - text_left()) / cw, y = (g_mouse_y - text_top()) / ch;
  return x >= v.r.x && x < v.r.x + v.r.w && y >= v.r.y && y < v.r.y + v.r.h;
}

struct CostContext {
  const Term* t;
  TvRect keep_out;
  std::vector<TvRect> minis;
};

// Rows of the shown text a rectangle would cover.
int view_cost(const TvRect& r, int costs[3], void* p) {
  const CostContext& c = *static_cast<const CostContext*>(p);
  for (const TvRect& m : c.minis)
    if (r.x < m.x + m.w && m.x < r.x + r.w && r.y < m.y + m.h) return 0;
  if (overlap(r, c.keep_out)) return 0;
  for (const TabView& v : g_tvs)
    if (v.placed && overlap(r, v.r)) return 0;
  costs[0] = costs[1] = costs[2] = 0;
  const Term* t = c.t;
  if (int64_t(t->cols) * t->rows > 48000) return 1;
  const bool shown = display_valid_for(t);
  for (int y = r.y; y < r.y + r.h; y++) {
    int s = -1, e = -1;
    int n = 0;
    const Cell* row = nullptr;
    if (shown) {
      row = &g_display->cells[size_t(y) * size_t(t->cols)];
      n = t->cols;
    } else {
      int line = t->hist_count - t->view + y;
      if (line >= t->hist_count) {
        row = t->grid[t->alt][line - t->hist_count];
        n = t->cols;
      } else if (line >= 0 && !t->alt) {
        const HistLine* h = term_hist_line(t, line);
        if (h) row = h->cells, n = std::min(h->len, t->cols);
      }
    }
    for (int x = 0; x < n; x++)
      if (cell_covers_chrome(row[x])) {
        if (s < 0) s = x;
        e = x + 1;
      }
    if (t->view == 0 && t->cursor_on && t->cy == y) {
      s = s < 0 ? t->cx : std::min(s, t->cx);
      e = std::max(e, t->cx + 1);
    }
    if (s < 0) continue;
    int a = std::max(s, r.x), b = std::min(e, r.x + r.w);
    if (a < b) costs[0]++, costs[1] += b - a;
  }
  return 1;
}

bool better(const PlacementResult& a, const PlacementResult& b) {
  if (a.covered_rows != b.covered_rows) return a.covered_rows < b.covered_rows;
  if (a.covered_cells != b.covered_cells) return a.covered_cells < b.covered_cells;
  if (a.cost3 != b.cost3) return a.cost3 < b.cost3;
  return a.index < b.index;
}

// Whether the best place is worth leaving the previous one for.
bool worth_moving(const PlacementResult& p, const PlacementResult& b) {
  if (p.covered_cells > 0 && b.covered_cells == 0) return true;
  if (p.covered_rows >= b.covered_rows + 2 && 3 * p.covered_cells >= 4 * b.covered_cells) return true;
  if (p.covered_rows >= b.covered_rows && p.covered_cells - b.covered_cells > 7 &&
      p.covered_cells >= 2 * b.covered_cells)
    return true;
  return p.covered_cells == 0 && b.covered_cells == 0 && p.cost3 - b.cost3 > 63 && p.cost3 >= 2 * b.cost3;
}

}  // namespace

void tq_tv_place(PlacementResult* out, int cols, int rows, const TvRect& a, int w, int h,
                 const PlacementResult* previous, TvCost cost, void* ctx) {
  *out = PlacementResult{};
  if (cols <= 0 || rows <= 0 || w <= 0 || h <= 0 || w > cols || h > rows) return;
  if (a.w <= 0 || a.h <= 0 || a.x < 0 || a.y < 0 || a.x + a.w > cols || a.y + a.h > rows) return;
  const int bottom = a.y + a.h, maxx = cols - w, maxy = rows - h;
  const int nx = a.x < maxx && a.x + a.w != cols ? a.x : maxx, fx = 2 * a.x + a.w < cols ? maxx : 0;
  TvRect cands[12] = {{nx, bottom + 2, w, h},
                      {nx, bottom, w, h},
                      {nx, a.y - h - 2, w, h},
                      {nx, a.y - h, w, h},
                      {fx, std::min(a.y, maxy), w, h},
                      {fx, maxy / 2, w, h},
                      {fx, 0, w, h},
                      {fx, maxy, w, h},
                      {nx, 0, w, h},
                      {nx, maxy, w, h},
                      {maxx / 2, maxy / 2, w, h},
                      {nx, bottom + 2, w, h}};
  if (previous && previous->valid) cands[11] = previous->r;
  PlacementResult best, prev_costed;
  bool have = false, prev_seen = false;
  for (int i = 0; i < 12; i++) {
    const TvRect& r = cands[i];
    if (r.x < 0 || r.y < 0 || r.x + r.w > cols || r.y + r.h > rows || r.w != w || r.h != h || overlap(r, a)) continue;
    bool repeat = false;
    for (int k = 0; k < i && !repeat; k++) repeat = same(cands[k], r);
    if (repeat) continue;
    int c[3] = {0, 0, 0};
    if (!cost(r, c, ctx) || c[0] < 0 || c[1] < 0 || c[2] < 0) continue;
    if (c[1] == 0 && c[0] != 0) c[1] = c[0];
    if (c[0] == 0 && c[1] != 0) c[0] = 1;
    PlacementResult p{r, c[0], c[1], c[2], i, 1};
    if (previous && previous->valid && same(r, previous->r)) prev_seen = true, prev_costed = p;
    if (!have || better(p, best)) best = p, have = true;
  }
  if (!have) return;
  if (prev_seen && !(better(best, prev_costed) && !same(best.r, prev_costed.r) && worth_moving(prev_costed, best))) {
    *out = prev_costed;
    return;
  }
  *out = best;
}

void chrome_tv_clock() {
  const uint32_t now = term_tick();
  close_gone_views();
  TabView& settings = g_tvs[0];
  if (g_settings_open && !settings.open) {
    settings.open = 1, settings.phase = 1, settings.alpha = 1;
    settings.shown_ms = settings.fade_ms = 0;
    settings.last_tick = now;
  }
  for (int s = 0; s < 2; s++) {
    TabView& v = g_tvs[s];
    if (!v.open) continue;
    const uint32_t elapsed = now - v.last_tick;
    v.last_tick = now;
    if (!v.held) {
      const uint32_t total = v.shown_ms + elapsed;
      if (total <= kShowMs) {
        v.shown_ms = total;
      } else {
        v.fade_ms = std::min(v.fade_ms + total - kShowMs, kFadeMs);
        v.shown_ms = kShowMs;
      }
    }
    v.held = pointer_in(v) ? 1 : 0;
    if (v.held) {
      v.phase = 1, v.alpha = 1, v.fade_ms = 0;
    } else if (v.shown_ms <= kShowMs - 1) {
      v.phase = 1, v.alpha = 1;
    } else if (v.fade_ms <= kFadeMs - 1) {
      v.phase = 2;
      v.alpha = 1.0f - float(v.fade_ms) / float(kFadeMs);
    } else {
      close_slot(v);
    }
  }
  g_settings_open = settings.open;
}

int chrome_tv_countdown(int slot) {
  if (slot < 0 || slot > 1 || !g_tvs[slot].open) return 0;
  const TabView& v = g_tvs[slot];
  const uint32_t t = v.held ? v.shown_ms : v.shown_ms + (term_tick() - v.last_tick);
  if (t >= kShowMs) return 0;
  return int((10999 - t) / 1000);
}

void chrome_tv_prepare(const Term* t) {
  for (TabView& v : g_tvs) v.placed = 0;
  if (!t || t->cols < 28 || t->rows < 3) return;
  bool any = false;
  for (const TabView& v : g_tvs) any = any || v.open;
  if (!any) return;
  int top = 0, end = 0;
  tab_layout();
  panel_term_rows(&top, &end);
  CostContext ctx{t, {g_tab_underlay == 2 ? 0 : panel_term_column(), top, 28, end - top}, {}};
  if (ctx.keep_out.x + ctx.keep_out.w > t->cols) ctx.keep_out.w = std::max(0, t->cols - ctx.keep_out.x);
  const int room = t->cols < 56 ? std::max(t->rows - end, top) : t->rows;
  // Stack order: the cards, then the mini views in the order of their tabs.
  std::vector<int> order = {0, 1};
  std::vector<bool> taken(kViewSlots, false);
  if (g_panel_source)
    for (int i = 0; i < g_panel_source->tab_count(); i++) {
      uint32_t id = g_panel_source->tab(i, 0).id;
      for (int s = 2; s < kViewSlots; s++)
        if (!taken[size_t(s)] && g_tvs[s].open && g_tvs[s].tab_id == id) order.push_back(s), taken[size_t(s)] = true;
    }
  for (int s = 2; s < kViewSlots; s++)
    if (!taken[size_t(s)]) order.push_back(s);
  TvRect anchor = ctx.keep_out;
  for (int s : order) {
    TabView& v = g_tvs[s];
    if (!v.open) continue;
    int w, h, min_h;
    if (s == 0) {
      w = 28, h = settings_card_height(room), min_h = 3;
    } else if (s == 1) {
      w = 28, h = std::min(room, 6), min_h = 2;
    } else {
      w = std::min(v.pref_w ? v.pref_w : 28, t->cols);
      h = std::min(v.pref_h ? v.pref_h : 9, t->rows);
      min_h = 4;
    }
    if (h < min_h) continue;
    PlacementResult r;
    if (v.pinned && w >= 18) {
      // A view the person moved keeps its place while it fits and covers no other.
      const TvRect p{std::clamp(v.pin_x, 0, t->cols - w), std::clamp(v.pin_y, 0, t->rows - h), w, h};
      int costs[3];
      if (view_cost(p, costs, &ctx)) {
        v.current = PlacementResult{p, 0, 0, 0, -1, 1};
        v.r = p;
        v.placed = 1;
        anchor = p;
        if (s >= 2) ctx.minis.push_back(p);
        continue;
      }
    }
    tq_tv_place(&r, t->cols, t->rows, anchor, w, h, &v.current, view_cost, &ctx);
    if (!r.valid) continue;
    v.current = r;
    v.r = r.r;
    v.placed = 1;
    anchor = r.r;
    if (s >= 2) ctx.minis.push_back(r.r);
  }
}

int chrome_tv_open_tab(uint32_t tab_id) {
  if (tab_id == 0 || !tab_exists(tab_id)) return -1;
  close_gone_views();
  for (int s = 2; s < kViewSlots; s++)
    if (g_tvs[s].open && g_tvs[s].tab_id == tab_id) return s;
  for (int s = 2; s < kViewSlots; s++) {
    TabView& v = g_tvs[s];
    if (v.open) continue;
    v = TabView{};
    v.tab_id = tab_id;
    v.open = 1, v.phase = 1, v.alpha = 1;
    v.last_tick = term_tick();
    return s;
  }
  return -1;
}

void chrome_tv_close_slot(int slot) {
  if (slot < 0 || slot >= kViewSlots) return;
  close_slot(g_tvs[slot]);
  if (slot == 0) g_settings_open = 0;
}

void chrome_tv_scroll(int slot, int lines) {
  if (slot < 2 || slot >= kViewSlots || !g_tvs[slot].open) return;
  TabView& v = g_tvs[slot];
  long long s = (long long)v.scroll + lines;
  v.scroll = int(std::clamp<long long>(s, 0, INT_MAX));
  v.phase = 1, v.alpha = 1, v.shown_ms = v.fade_ms = 0;
  v.last_tick = term_tick();
}

int mini_view_build(MiniViewScreen* out, const Term* t, int cols, int rows, int scroll) {
  if (!t || cols <= 0 || rows <= 0 || t->cols < 1 || t->cols > 48000) return 0;
  const int tc = t->cols;
  const int hist = t->alt ? 0 : t->hist_count;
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
    if (dst[tc - 1].wide == WIDE_LEFT) dst[tc - 1] = Cell{32, 0, 0, 0, 0, 0};
  }
  int cursor = -1;
  if (t->cursor_on) {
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
    if (cursor >= 0 && cursor / tc == k) len = std::max(len, cursor % tc + 1);
    if (len == 0) {
      if (empty_run < 0) empty_run = k;
      continue;
    }
    if (empty_run >= 0 && !lines.empty()) lines.push_back({empty_run * tc, 0});
    empty_run = -1;
    int pos = 0;
    while (pos < len) {
      int rest = len - pos, take = rest;
      if (rest > cols) {
        take = -1;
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
