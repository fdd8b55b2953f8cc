#include "render/views.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "render/display.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/settings.h"
#include "render/winstate.h"

namespace term {

namespace {

constexpr uint32_t kShowMs = 10000, kFadeMs = 300;
constexpr uint32_t kSettleMs = 450, kAfterMoveMs = 2000, kMoveFadeMs = 300, kInputPauseMs = 700;
constexpr int kTimer = 7;
constexpr int kMinHeight[kViewSlots] = {3, 2, 4, 4, 4, 4};

// 64-bit FNV-1a over whole words: the hashes are only compared with earlier values of their own.
struct Fnv {
  uint64_t h;
  void word(uint64_t v) {
    h ^= v;
    h *= 0x100000001b3ULL;
  }
  void rect(const TvRect& r) {
    word(uint32_t(r.x) | uint64_t(uint32_t(r.y)) << 32);
    word(uint32_t(r.w) | uint64_t(uint32_t(r.h)) << 32);
  }
};
constexpr uint64_t kHashStart = 0x14650fb0739d0383ULL;

bool tab_exists(uint32_t id) {
  if (!panelState().g_panel_source || id == 0) return false;
  for (int i = 0; i < panelState().g_panel_source->tab_count(); i++)
    if (panelState().g_panel_source->tab(i, 0).id == id) return true;
  return false;
}

void clear_anim(TabView& v) {
  v.anim_on = v.anim_phase = v.settled = v.moved_recently = 0;
  v.content_hash = v.layout_hash = 0;
  v.changed_at = v.phase_at = v.moved_at = 0;
  v.anim_alpha = 1;
  v.pending = PlacementResult{};
}

void close_slot(TabView& v) {
  v.open = v.phase = v.held = v.placed = 0;
  v.alpha = 0;
  v.shown_ms = v.fade_ms = 0;
  clear_anim(v);
  v.drawn.count = 0;
  v.drawn.alpha = 0;
  v.tab_id = 0;
  v.scroll = 0;
}

void close_mini(int s) {
  if (viewsState().g_cutie_focus_id && viewsState().g_tvs[s].tab_id == viewsState().g_cutie_focus_id)
    viewsState().g_cutie_focus_id = 0;
  if (viewsState().g_tv_drag_slot == s) viewsState().g_tv_drag_slot = -1;
  close_slot(viewsState().g_tvs[s]);
}

bool close_gone_views() {
  bool any = false;
  for (int s = 2; s < kViewSlots; s++)
    if (viewsState().g_tvs[s].open && !tab_exists(viewsState().g_tvs[s].tab_id)) close_mini(s), any = true;
  return any;
}

bool same(const TvRect& a, const TvRect& b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

int cell_w() { return std::max(1, font_cell_w(fontState().g_font)); }
int cell_h() { return std::max(1, font_cell_h(fontState().g_font)); }

uint32_t min0(uint32_t a, uint32_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// A card's wish for a frame: the next whole second of its countdown, or the next fade step.
uint32_t card_delay(const TabView& v, int s, uint32_t now) {
  if (s > 1 || v.held) return 0;
  const uint32_t t = v.shown_ms + (now - v.last_tick);
  if (t > kShowMs - 1 || v.phase == 2) return 16;
  return 1000 - t % 1000;
}

// Whether timer 7 was last armed: a stopped timer is not stopped again every frame.
bool s_armed = false;

void arm(uint32_t ms) {
  if (ms == 0 && !s_armed) return;
  s_armed = ms != 0;
  if (presenter().g_set_timer) presenter().g_set_timer(kTimer, int(std::min<uint32_t>(ms, INT_MAX)));
}

// The window repaints when the views' timer fires.
void repaint() { arm(1); }

// Cells of visible row y of the term as displayed, and how many.
const Cell* shown_row(const Term* t, int y, int* n) {
  *n = 0;
  if (display_valid_for(t)) {
    *n = t->cols;
    return &displayState().g_display->cells[size_t(y) * size_t(t->cols)];
  }
  const int line = t->hist_count - t->view + y;
  if (line >= t->hist_count) {
    const int sr = line - t->hist_count;
    if (sr < 0 || sr >= t->rows) return nullptr;
    *n = t->cols;
    return t->grid[t->alt][sr];
  }
  if (line < 0 || t->alt) return nullptr;
  const HistLine* h = term_hist_line(t, line);
  if (!h) return nullptr;
  *n = std::min(h->len, t->cols);
  return h->cells;
}

// Where the cursor shows: the displayed copy's place when it moved it.
bool shown_cursor(const Term* t, int* cx, int* cy) {
  if (t->view != 0 || !t->cursor_on) return false;
  *cx = t->cx, *cy = t->cy;
  if (display_valid_for(t) && displayState().g_display->cursor >= 0)
    *cx = displayState().g_display->cursor % t->cols, *cy = displayState().g_display->cursor / t->cols;
  return *cx >= 0 && *cx < t->cols && *cy >= 0 && *cy < t->rows;
}

uint64_t content_hash_of(const Term* t) {
  Fnv f{kHashStart};
  f.word(uint32_t(t->cx) | uint64_t(uint32_t(t->cy)) << 32);
  f.word(uint64_t(t->cursor_on));
  f.word(uint32_t(t->view) | uint64_t(uint32_t(t->hist_count)) << 32);
  if (int64_t(t->cols) * t->rows > 48000) return f.h;
  for (int y = 0; y < t->rows; y++) {
    int n = 0;
    const Cell* row = shown_row(t, y, &n);
    while (n > 0 && row[n - 1].cp == 32 && row[n - 1].bg == 0 && row[n - 1].attr == 0 && !row[n - 1].link) n--;
    f.word(uint64_t(n));
    for (int x = 0; x < n; x++) {
      const Cell& c = row[x];
      f.word(c.cp | uint64_t(c.fg) << 32);
      f.word(c.bg | uint64_t(c.attr) << 32 | uint64_t(c.wide) << 40 | uint64_t(c.link) << 48);
    }
  }
  return f.h;
}

// The rows of the settings list's shown section: themes show 12, the fonts as the menu built them.
int settings_list_total() { return settings_section_total(); }

struct Wanted {
  int w = 0, h = 0;
  int list_visible = 0, list_total = 0;
};

Wanted wanted_size(int s, const TabView& v, const Term* t, int room) {
  Wanted w;
  if (s == 0) {
    // The font list's rows depend on how many are visible (its pager): the menu works it out
    // and snaps the shown section's offset to a page.
    w.w = 28, w.h = settings_card_height(room);
    w.list_visible = w.h - 2;
    w.list_total = settings_list_total();
  } else if (s == 1) {
    w.w = 28, w.h = std::min(room, 6);
  } else {
    w.w = std::min(v.pref_w ? v.pref_w : 28, t->cols);
    w.h = std::min(v.pref_h ? v.pref_h : 9, t->rows);
  }
  return w;
}

bool in_term(const TvRect& r, const Term* t) {
  return r.w > 0 && r.h > 0 && r.x >= 0 && r.y >= 0 && r.x + r.w <= t->cols && r.y + r.h <= t->rows;
}

// Closes slot `s` when its rows and sizes are what the view asked for.
bool fits_wanted(const TabView& v, const Wanted& w) { return v.current.r.w == w.w && v.current.r.h == w.h; }

}  // namespace

int tq_tv_rect_overlap(const TvRect& a, const TvRect& b) {
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

int chrome_tv_rect_available(const TvRect& r, const TvRect& keep_out, const Term* t, int slot) {
  if (!t || !in_term(r, t)) return 0;
  if (keep_out.w > 0 && keep_out.h > 0 && tq_tv_rect_overlap(r, keep_out)) return 0;
  for (int s = 0; s < kViewSlots; s++)
    if (s != slot && viewsState().g_tvs[s].placed && tq_tv_rect_overlap(r, viewsState().g_tvs[s].r)) return 0;
  return 1;
}

int chrome_tv_contains(int slot, int px, int py) {
  if (slot < 0 || slot >= kViewSlots) return 0;
  const TabView& v = viewsState().g_tvs[slot];
  if (slot >= 2 && !tab_exists(v.tab_id)) return 0;
  if (!v.open || !v.placed || v.alpha * v.anim_alpha <= 0) return 0;
  // The grid's rail places its cards in client rows.
  const int x0 = text_left() + v.r.x * cell_w(), y0 = (panelState().g_pane_grid ? 0 : text_top()) + v.r.y * cell_h();
  return px >= x0 && px < x0 + v.r.w * cell_w() && py >= y0 && py < y0 + v.r.h * cell_h();
}

int chrome_any_tv_contains(int px, int py) {
  for (int s = 0; s < kViewSlots; s++)
    if (chrome_tv_contains(s, px, py)) return 1;
  return 0;
}

namespace {

// The ink span of every shown row, kept while the shown text stays as it is: a placement
// search asks for the same rows again and again.
struct InkSpan {
  int s = -1, e = -1;
};
uint64_t s_span_epoch = 1, s_spans_of = 0;
const Term* s_spans_term = nullptr;
std::vector<InkSpan> s_spans;

const std::vector<InkSpan>& ink_spans(const Term* t) {
  if (s_spans_term == t && s_spans_of == s_span_epoch && s_spans.size() == size_t(t->rows)) return s_spans;
  s_spans.assign(size_t(t->rows), InkSpan{});
  int cx = -1, cy = -1;
  const bool cursor = shown_cursor(t, &cx, &cy);
  for (int y = 0; y < t->rows; y++) {
    int n = 0;
    const Cell* row = shown_row(t, y, &n);
    InkSpan& k = s_spans[size_t(y)];
    for (int x = 0; x < n; x++)
      if (cell_covers_chrome(row[x])) {
        if (k.s < 0) k.s = x;
        k.e = x + 1;
      }
    if (cursor && cy == y) {
      const int wide = n > cx && row[cx].wide == WIDE_LEFT ? 2 : 1;
      k.s = k.s < 0 ? cx : std::min(k.s, cx);
      k.e = std::max(k.e, cx + wide);
    }
  }
  s_spans_term = t;
  s_spans_of = s_span_epoch;
  return s_spans;
}

}  // namespace

int chrome_tv_cost(const TvRect& r, int costs[3], void* p) {
  const TabViewCostContext& c = *static_cast<const TabViewCostContext*>(p);
  for (int i = 0; i < c.count; i++) {
    const TvRect& m = c.minis[i];
    // A later mini view goes below an earlier one in the same columns, never above.
    if (r.x < m.x + m.w && m.x < r.x + r.w && r.y < m.y + m.h) return 0;
  }
  if (tq_tv_rect_overlap(r, c.keep_out)) return 0;
  for (const TabView& v : viewsState().g_tvs)
    if (v.placed && tq_tv_rect_overlap(r, v.r)) return 0;
  costs[0] = costs[1] = costs[2] = 0;
  const Term* t = c.t;
  if (int64_t(t->cols) * t->rows > 48000) return 1;
  const std::vector<InkSpan>& spans = ink_spans(t);
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, t->rows); y++) {
    const InkSpan& k = spans[size_t(y)];
    const int a = std::max(k.s, r.x), b = std::min(k.e, r.x + r.w);
    if (k.s >= 0 && a < b) costs[0]++, costs[1] += b - a;
  }
  return 1;
}

namespace {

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

// Costs a candidate; false when the cost function rejects it.
bool costed(const TvRect& r, int index, TvCost cost, void* ctx, PlacementResult* out) {
  int c[3] = {0, 0, 0};
  if (!cost(r, c, ctx) || c[0] < 0 || c[1] < 0 || c[2] < 0) return false;
  if (c[1] == 0 && c[0] != 0) c[1] = c[0];
  if (c[0] == 0 && c[1] != 0) c[0] = 1;
  *out = PlacementResult{r, c[0], c[1], c[2], index, 1};
  return true;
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
    if (r.x < 0 || r.y < 0 || r.x + r.w > cols || r.y + r.h > rows || r.w != w || r.h != h || tq_tv_rect_overlap(r, a))
      continue;
    bool repeat = false;
    for (int k = 0; k < i && !repeat; k++) repeat = same(cands[k], r);
    if (repeat) continue;
    PlacementResult p;
    if (!costed(r, i, cost, ctx, &p)) continue;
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
  if (close_gone_views()) repaint();
  TabView& settings = viewsState().g_tvs[0];
  if (viewsState().g_settings_open && !settings.open) chrome_tv_open_card(0);
  for (int s = 0; s < 2; s++) {
    TabView& v = viewsState().g_tvs[s];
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
    v.held =
        (!pointerState().g_sel_drag && chrome_tv_contains(s, pointerState().g_mouse_x, pointerState().g_mouse_y)) ||
                viewsState().g_tv_drag_slot == s
            ? 1
            : 0;
    if (v.held) {
      v.phase = 1, v.alpha = 1, v.fade_ms = 0;
    } else if (v.shown_ms <= kShowMs - 1) {
      v.phase = 1, v.alpha = 1;
    } else if (v.fade_ms <= kFadeMs - 1) {
      v.phase = 2;
      v.alpha = 1.0f - float(v.fade_ms) / float(kFadeMs);
    } else {
      v.open = v.phase = v.held = 0;
      v.alpha = 0;
      v.shown_ms = v.fade_ms = 0;
    }
  }
  for (TabView& v : viewsState().g_tvs)
    if (!v.open) clear_anim(v);
  viewsState().g_settings_open = settings.open;
  chrome_tv_schedule();
}

void chrome_tv_open_card(int slot) {
  if (slot < 0 || slot > 1) return;
  TabView& v = viewsState().g_tvs[slot];
  v.open = 1, v.phase = 1, v.alpha = 1;
  v.shown_ms = v.fade_ms = 0;
  v.last_tick = term_tick();
}

void chrome_tv_schedule() {
  const uint32_t now = term_tick();
  uint32_t delay = 0;
  for (int s = 0; s < kViewSlots; s++) {
    const TabView& v = viewsState().g_tvs[s];
    if (!v.open) continue;
    const uint32_t c = v.open ? card_delay(v, s, now) : 0;
    if (v.busy || !v.anim_on) {
      delay = min0(delay, c);
    } else if (v.anim_phase != 0) {
      delay = min0(delay, c >= 1 && c <= 16 ? c : 16);
    } else if (v.settled) {
      delay = min0(delay, c);
    } else {
      uint32_t d = now - v.changed_at < kSettleMs ? kSettleMs - (now - v.changed_at) : 0;
      if (v.moved_recently && now - v.moved_at < kAfterMoveMs) {
        const uint32_t rest = kAfterMoveMs - (now - v.moved_at);
        if (rest >= d) d = rest;
      }
      d = std::max<uint32_t>(d, 1);
      if (c != 0 && c < d) d = c;
      delay = min0(delay, d);
    }
  }
  arm(delay);
}

int chrome_tv_countdown(int slot) {
  if (slot < 0 || slot > 1 || !viewsState().g_tvs[slot].open) return 0;
  const TabView& v = viewsState().g_tvs[slot];
  const uint32_t t = v.held ? v.shown_ms : v.shown_ms + (term_tick() - v.last_tick);
  if (t >= kShowMs) return 0;
  return int((10999 - t) / 1000);
}

namespace {

// Everything one frame's placement works with.
struct Frame {
  const Term* t;
  uint32_t now;
  bool busy, interacting, restack;
  uint64_t content;
  TabViewCostContext ctx;
  TvRect placed[9];
  int nplaced = 0;
  TvRect anchor;
  TvRect prev_rect[kViewSlots];
  int prev_placed[kViewSlots];
  Wanted want[kViewSlots];
};

void fill_layout(TabView& v, int s, const Wanted& w) {
  PanelLayout& L = v.layout;
  L = PanelLayout{};
  L.top_row = v.r.y;
  L.end_row = v.r.y + v.r.h;
  L.settings_row = -1;
  L.section_row = L.settings_list_row = -1;
  if (s == 0) {
    L.section_row = v.r.y + 1;
    L.settings_list_row = v.r.y + 2;
    L.settings_capacity = std::max(0, v.r.h - 2);
    L.settings_count =
        std::clamp(w.list_total - settingsModel().g_setting_offset[settingsModel().g_settings_tab ? 1 : 0], 0,
                   L.settings_capacity);
  }
}

void place_at(Frame& f, int s, const TvRect& r, const PlacementResult* result) {
  TabView& v = viewsState().g_tvs[s];
  if (result) v.current = *result;
  else v.current = PlacementResult{r, 0, 0, 0, -1, 1};
  v.r = r;
  v.placed = 1;
  fill_layout(v, s, f.want[s]);
  chrome_tv_reflow_apply(f.t, r, f.placed, f.nplaced);
  if (f.nplaced < 9) f.placed[f.nplaced++] = r;
  if (s >= 2 && f.ctx.count < 4) f.ctx.minis[f.ctx.count++] = r;
}

// The view's move stops where it is: interrupted when it was running.
void freeze(TabView& v, Frame& f) {
  if (v.anim_phase != 0) v.moved_recently = 1, v.moved_at = f.now;
  v.anim_phase = 0;
  v.settled = 0;
  v.anim_alpha = 1;
  v.content_hash = f.content;
  v.changed_at = f.now;
}

uint64_t layout_hash_of(const Frame& f, const Wanted& w) {
  Fnv h{kHashStart};
  h.word(uint64_t(reinterpret_cast<uintptr_t>(f.t)));
  h.word(uint64_t(font_row(fontState().g_font)));
  h.word(uint64_t(reinterpret_cast<uintptr_t>(lookState().g_scheme)));
  h.word(uint32_t(f.t->cols) | uint64_t(uint32_t(f.t->rows)) << 32);
  h.word(uint32_t(w.w) | uint64_t(uint32_t(w.h)) << 32);
  h.word(uint32_t(settingsModel().g_settings_tab) |
         uint64_t(uint32_t(settingsModel().g_setting_offset[settingsModel().g_settings_tab ? 1 : 0])) << 32);
  h.word(uint64_t(uint32_t(lookState().g_tab_underlay)));
  for (int i = 0; i < f.nplaced; i++) h.rect(f.placed[i]);
  return h.h;
}

// One frame of the move animation; true when the view settles now.
bool animate(TabView& v, const Frame& f, uint64_t h2, const Wanted& w) {
  const uint32_t now = f.now;
  if (!v.anim_on) {
    v.anim_on = 1, v.anim_phase = 0, v.settled = 0, v.anim_alpha = 1;
    v.content_hash = f.content, v.layout_hash = h2;
    v.changed_at = now;
    return false;
  }
  if (f.content != v.content_hash || h2 != v.layout_hash || f.busy) {
    if (v.anim_phase != 0) v.moved_recently = 1, v.moved_at = now;
    v.anim_phase = 0, v.settled = 0, v.anim_alpha = 1;
    v.content_hash = f.content, v.layout_hash = h2;
    v.changed_at = now;
    return false;
  }
  if (v.anim_phase == 1) {
    const uint32_t e = now - v.phase_at;
    if (e < kMoveFadeMs) {
      v.anim_alpha = 1.0f - float(e) / float(kMoveFadeMs);
      return false;
    }
    v.anim_phase = 2, v.phase_at = now, v.anim_alpha = 0;
    const PlacementResult& p = v.pending;
    if (p.valid && p.r.w == w.w && p.r.h == w.h && chrome_tv_rect_available(p.r, f.ctx.keep_out, f.t, -1)) {
      v.current = p;
    } else {
      v.anim_phase = 0, v.anim_alpha = 1;
    }
    return false;
  }
  if (v.anim_phase == 2) {
    const uint32_t e = now - v.phase_at;
    if (e < kMoveFadeMs) {
      v.anim_alpha = float(e) / float(kMoveFadeMs);
      return false;
    }
    v.anim_phase = 0, v.anim_alpha = 1;
    v.moved_recently = 1, v.moved_at = now;
    return false;
  }
  if (v.settled) return false;
  if (now - v.changed_at < kSettleMs) return false;
  if (v.moved_recently && now - v.moved_at < kAfterMoveMs) return false;
  return true;
}

// The mini views' own search: below the views placed before them, on the side of the anchor.
PlacementResult mini_search(const Frame& f, const TabView& v, int w, int h) {
  PlacementResult none;
  const Term* t = f.t;
  const int cols = t->cols, rows = t->rows;
  const TvRect& k = f.ctx.keep_out;
  if (k.h <= 0 || k.x < 0 || k.y < 0 || w > cols || h > rows || k.x + k.w > cols || k.y + k.h > rows || f.nplaced >= 9)
    return none;
  const TvRect& a = f.anchor;
  const int near = 2 * a.x + a.w < cols ? 0 : cols - w, far = near == 0 ? cols - w : 0;
  const int abottom = a.y + a.h, pend = k.y + k.h;
  auto walk = [&](int x, int y, int gap, TvRect* out) {
    for (int moves = 0;; moves++) {
      if (y < 0 || y > rows - h) return false;
      TvRect r{x, y, w, h};
      int low = -1;
      for (int i = 0; i < f.nplaced; i++)
        if (tq_tv_rect_overlap(r, f.placed[i])) low = std::max(low, f.placed[i].y + f.placed[i].h);
      if (low < 0) return *out = r, true;
      if (moves >= f.nplaced) return false;
      if (low > INT_MAX - gap) return false;
      y = low + gap;
    }
  };
  struct Start {
    int x, y, gap;
  } starts[10] = {{near, abottom + 2, 2}, {near, abottom, 0}, {far, pend + 2, 2}, {far, pend, 0}, {near, pend + 2, 2},
                  {near, pend, 0},        {far, 0, 2},        {far, 0, 0},        {near, 0, 2},   {near, 0, 0}};
  TvRect cands[12];
  bool ok[12] = {};
  for (int i = 0; i < 10; i++) ok[i] = walk(starts[i].x, starts[i].y, starts[i].gap, &cands[i]);
  cands[10] = {(cols - w) / 2, std::min(pend, rows - h), w, h};
  ok[10] = true;
  if (v.current.valid && !f.restack) cands[11] = v.current.r, ok[11] = true;
  PlacementResult res[12];
  int cls[12];
  bool have[12] = {};
  for (int i = 0; i < 12; i++) {
    if (!ok[i]) continue;
    const TvRect& r = cands[i];
    if (!in_term(r, t) || r.w != w || r.h != h || tq_tv_rect_overlap(r, k)) continue;
    bool repeat = false;
    for (int j = 0; j < i && !repeat; j++) repeat = have[j] && same(cands[j], r);
    if (repeat) continue;
    TabViewCostContext ctx = f.ctx;
    if (!costed(r, i, chrome_tv_cost, &ctx, &res[i])) continue;
    have[i] = true;
    if (res[i].covered_cells > w * h / 3) cls[i] = 2;
    else if (i <= 1) cls[i] = 0;
    else cls[i] = r.y < pend ? 2 : 1;
  }
  auto wins = [&](int i, int j) {  // candidate i beats j
    if (cls[i] != cls[j]) return cls[i] < cls[j];
    if (cls[i] == 0) return i < j;
    return better(res[i], res[j]);
  };
  int best = -1, cur = -1;
  for (int i = 0; i < 12; i++) {
    if (!have[i]) continue;
    if (best < 0 || wins(i, best)) best = i;
    if (v.current.valid && cur < 0 && same(cands[i], v.current.r)) cur = i;
  }
  if (best < 0) return none;
  if (cur >= 0 && cls[best] >= cls[cur] &&
      !(better(res[best], res[cur]) && !same(res[best].r, res[cur].r) && worth_moving(res[cur], res[best])))
    return res[cur];
  return res[best];
}

}  // namespace

void chrome_tv_prepare(const Term* t) {
  s_span_epoch++;  // the display was built anew for this frame
  Frame f{};
  f.t = t;
  f.now = term_tick();
  f.interacting =
      chrome_hovered() ||
      (!pointerState().g_sel_drag && chrome_any_tv_contains(pointerState().g_mouse_x, pointerState().g_mouse_y)) ||
      chrome_previewing() || panelState().g_panel_dragging || pointerState().g_sel_on || pointerState().g_sel_drag ||
      viewsState().g_cutie_focus_id > 0 || pointerState().g_sb_drag || viewsState().g_tv_drag_slot >= 0;
  f.busy = f.interacting || (winState().g_chrome_input_at != 0 && f.now - winState().g_chrome_input_at < kInputPauseMs);
  // Stack order: the cards, then the mini views in the order of their tabs.
  int order[kViewSlots] = {0, 1, -1, -1, -1, -1};
  int n = 2;
  bool taken[kViewSlots] = {true, true, false, false, false, false};
  if (panelState().g_panel_source)
    for (int i = 0; i < panelState().g_panel_source->tab_count() && n < kViewSlots; i++) {
      const uint32_t id = panelState().g_panel_source->tab(i, 0).id;
      for (int s = 2; s < kViewSlots; s++)
        if (!taken[s] && viewsState().g_tvs[s].open && viewsState().g_tvs[s].tab_id == id)
          order[n++] = s, taken[s] = true;
    }
  for (int s = 2; s < kViewSlots; s++)
    if (!taken[s]) order[n++] = s;
  for (int s = 0; s < kViewSlots; s++) {
    TabView& v = viewsState().g_tvs[s];
    f.prev_rect[s] = v.r;
    f.prev_placed[s] = v.placed;
    v.placed = 0;
    v.busy = f.busy;
  }
  if (!t || t->cols < 28 || t->rows < 3) {
    for (TabView& v : viewsState().g_tvs) clear_anim(v);
    chrome_tv_schedule();
    return;
  }
  bool any = false;
  for (const TabView& v : viewsState().g_tvs) any = any || v.open;
  if (!any) {
    viewsState().g_tv_stack_signature = 0;
    viewsState().g_tv_stack_pending = 0;
    chrome_tv_schedule();
    return;
  }
  int top = 0, end = 0;
  tab_layout();
  panel_term_rows(&top, &end);
  top = std::min(top, t->rows), end = std::clamp(end, top, t->rows);
  TvRect keep{lookState().g_tab_underlay == 2 ? 0 : panel_term_column(), top, 28, end - top};
  if (keep.x + keep.w > t->cols) keep.w = std::max(0, t->cols - keep.x);
  f.ctx.t = t;
  f.ctx.keep_out = keep;
  f.placed[f.nplaced++] = keep;
  f.anchor = keep;
  f.content = content_hash_of(t);
  const int room = t->cols < 56 ? std::max(t->rows - end, top) : t->rows;
  for (int s = 0; s < kViewSlots; s++) f.want[s] = wanted_size(s, viewsState().g_tvs[s], t, room);
  Fnv sig{1};
  sig.rect(keep);
  for (int i = 0; i < kViewSlots; i++) {
    const TabView& v = viewsState().g_tvs[order[i]];
    sig.word(uint64_t(order[i]) | uint64_t(v.open) << 8 | uint64_t(v.pinned) << 16 | uint64_t(v.tab_id) << 32);
  }
  if (sig.h != viewsState().g_tv_stack_signature)
    viewsState().g_tv_stack_signature = sig.h, viewsState().g_tv_stack_pending = 1;
  f.restack = viewsState().g_tv_stack_pending && !f.busy;
  if (f.restack) viewsState().g_tv_stack_pending = 0;

  // Views the person put in place take their places first.
  for (int s : order) {
    TabView& v = viewsState().g_tvs[s];
    if (!v.open || !v.pinned) continue;
    const Wanted& w = f.want[s];
    TvRect r{std::clamp(v.pin_x, 0, std::max(0, t->cols - w.w)), std::clamp(v.pin_y, 0, std::max(0, t->rows - w.h)),
             w.w, w.h};
    bool ok = w.w >= 18 && w.h >= kMinHeight[s] && chrome_tv_rect_available(r, keep, t, -1);
    if (ok && f.busy)
      for (int o = 0; o < kViewSlots && ok; o++)
        if (o != s && viewsState().g_tvs[o].open && !viewsState().g_tvs[o].pinned && f.prev_placed[o] &&
            tq_tv_rect_overlap(r, f.prev_rect[o]))
          ok = false;
    if (!ok && f.prev_placed[s] && chrome_tv_rect_available(f.prev_rect[s], keep, t, -1) &&
        (s >= 2 || (f.prev_rect[s].w == w.w && f.prev_rect[s].h == w.h))) {
      r = f.prev_rect[s];
      ok = true;
    }
    if (ok) place_at(f, s, r, nullptr);
    clear_anim(v);
  }
  // While the person works, views stay where they are.
  bool frozen[kViewSlots] = {};
  if (f.busy)
    for (int s : order) {
      TabView& v = viewsState().g_tvs[s];
      if (!v.open || v.pinned || !f.prev_placed[s] || v.placed) continue;
      const TvRect& r = f.prev_rect[s];
      if (r.w != f.want[s].w || r.h != f.want[s].h || !chrome_tv_rect_available(r, keep, t, -1)) continue;
      place_at(f, s, r, nullptr);
      freeze(v, f);
      frozen[s] = true;
    }
  for (int s : order) {
    TabView& v = viewsState().g_tvs[s];
    if (!v.open) {
      clear_anim(v);
      continue;
    }
    if (v.pinned && (v.placed || s >= 2)) continue;
    if (frozen[s]) {
      f.anchor = v.r;
      continue;
    }
    const Wanted& w = f.want[s];
    const uint64_t h2 = layout_hash_of(f, w);
    const bool layout_changed = h2 != v.layout_hash;
    const bool usable = v.current.valid && fits_wanted(v, w) && chrome_tv_rect_available(v.current.r, keep, t, -1);
    const bool had_state = v.anim_on;
    const bool settles = animate(v, f, h2, w);
    bool seek = false;
    if (w.h < kMinHeight[s]) {
      v.settled = 1;
    } else {
      seek = (s >= 2 && f.restack) || !had_state || (!usable && layout_changed) || settles;
    }
    if (seek) {
      PlacementResult res;
      if (s < 2) {
        tq_tv_place(&res, t->cols, t->rows, f.anchor, w.w, w.h, &v.current, chrome_tv_cost, &f.ctx);
      } else {
        res = mini_search(f, v, w.w, w.h);
      }
      v.settled = 1;
      if (!usable || !had_state || f.restack) {
        v.current = res;
        v.anim_phase = 0, v.anim_alpha = 1;
      } else if (res.valid && !same(res.r, v.current.r)) {
        v.pending = res;
        v.anim_phase = 1, v.phase_at = f.now, v.anim_alpha = 1;
      }
    }
    if (v.current.valid && fits_wanted(v, w) && chrome_tv_rect_available(v.current.r, keep, t, -1)) {
      const PlacementResult keep_result = v.current;
      place_at(f, s, v.current.r, &keep_result);
      f.anchor = v.r;
    }
  }
  chrome_tv_schedule();
  if (viewsState().g_tv_stack_pending && !f.interacting && winState().g_chrome_input_at != 0 &&
      f.now - winState().g_chrome_input_at < kInputPauseMs) {
    // The restack waits for the pause in input; wake for it.
    uint32_t d = kInputPauseMs - (f.now - winState().g_chrome_input_at);
    for (int s = 0; s < 2; s++)
      if (viewsState().g_tvs[s].open) d = min0(d, card_delay(viewsState().g_tvs[s], s, f.now));
    arm(d);
  }
}

namespace {

// A layout of `cells` around `r`: the passes of the side panel with the view in its place.
int chrome_tv_build(DisplayScreen* out, const Cell* cells, int cols, int rows, const uint8_t* pinned, int cursor,
                    const TvRect& r, int* out_cursor) {
  const int side = r.x == 0 ? 2 : 1;
  if (!chrome_reflow_build_checked(out, cells, cols, rows, pinned, side, r.x, r.y, r.w, r.h)) return 0;
  *out_cursor = cursor;
  chrome_panel_reflow_apply_checked(out, cells, cols, rows, cursor, side, r.x, r.y, r.w, r.h,
                                    lookState().g_look.background, out_cursor, pinned);
  return out->layouts > 0 ? 1 : 0;
}

bool inside(const TvRect& r, int x, int y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// Lays the display out again around the view at `r`, clear of the views in `placed`: 1 when
// the display changed.
int tv_reflow(DisplayScreen& old, int cursor, const TvRect& r, const TvRect* placed, int count) {
  const int cols = old.cols, rows = old.rows;
  if (old.src.empty() || cols < 1 || rows < 1 || count > 8 || int64_t(cols) * rows > 48000) return 0;
  TvRect whole{0, 0, cols, rows};
  auto fits = [&](const TvRect& q) {
    return q.w > 0 && q.h > 0 && q.x >= 0 && q.y >= 0 && q.x + q.w <= whole.w && q.y + q.h <= whole.h;
  };
  if (!fits(r) || cursor >= cols * rows) return 0;
  for (int i = 0; i < count; i++)
    if (!fits(placed[i]) || tq_tv_rect_overlap(r, placed[i])) return 0;
  // No text beside or under the view: nothing to lay out.
  if (!cr_needs_layout(old.cells.data(), cols, 0, rows, r.x == 0 ? 2 : 1, r.x, r.y, r.w, r.h)) return 0;
  static std::vector<uint8_t> pinned;
  pinned.assign(size_t(rows), 0);
  for (int i = 0; i < count; i++)
    for (int y = placed[i].y; y < placed[i].y + placed[i].h; y++) pinned[size_t(y)] = 1;
  if (cursor >= 0) pinned[size_t(cursor / cols)] = 1;
  static DisplayScreen fresh;
  int new_cursor = -1;
  if (!chrome_tv_build(&fresh, old.cells.data(), cols, rows, pinned.data(), cursor, r, &new_cursor)) return 0;
  if (fresh.cols != cols || fresh.rows != rows) return 0;
  const size_t n = size_t(cols) * size_t(rows);
  // The cursor is the one new cell that shows the old cursor cell.
  int found = -1;
  if (cursor >= 0) {
    auto shows = [&](int i) {
      return i >= 0 && size_t(i) < n && fresh.src[size_t(i)] == uint32_t(cursor) &&
             std::memcmp(&fresh.cells[size_t(i)], &old.cells[size_t(cursor)], sizeof(Cell)) == 0;
    };
    if (shows(new_cursor)) {
      found = new_cursor;
    } else {
      int hits = 0;
      for (size_t i = 0; i < n; i++)
        if (shows(int(i))) found = int(i), hits++;
      if (hits != 1) return 0;
    }
  }
  if (display_check(old.cells.data(), cols, rows, fresh, cursor, found)) return 0;
  for (int i = 0; i < count; i++) {
    const TvRect& q = placed[i];
    for (int y = q.y; y < q.y + q.h; y++)
      for (int x = q.x; x < q.x + q.w; x++) {
        const size_t k = size_t(y) * size_t(cols) + size_t(x);
        if (!cell_covers_chrome(old.cells[k]) && !cell_covers_chrome(fresh.cells[k])) continue;
        if (fresh.src[k] != k || std::memcmp(&fresh.cells[k], &old.cells[k], sizeof(Cell)) != 0) return 0;
      }
    if (found >= 0 && found != cursor && inside(q, found % cols, found / cols)) return 0;
  }
  for (int y = 0; y < rows; y++) {
    const size_t a = size_t(y) * size_t(cols);
    if (fresh.marks[size_t(y)] != -1) continue;
    bool self = true;
    for (int x = 0; x < cols && self; x++)
      self = fresh.src[a + size_t(x)] == a + size_t(x) &&
             std::memcmp(&fresh.cells[a + size_t(x)], &old.cells[a + size_t(x)], sizeof(Cell)) == 0;
    if (self) fresh.marks[size_t(y)] = old.marks[size_t(y)];
  }
  for (size_t i = 0; i < n; i++) fresh.src[i] = old.src[fresh.src[i]];
  fresh.cursor = cursor >= 0 ? found : old.cursor;
  fresh.layouts += old.layouts;
  std::swap(old, fresh);
  return 1;
}

}  // namespace

void chrome_tv_reflow_apply(const Term* t, const TvRect& r, const TvRect* placed, int count) {
  if (lookState().g_chrome_reflow || !display_valid_for(t) || count < 0 || count > 8) return;
  DisplayScreen& old = *displayState().g_display;
  const int cols = old.cols, rows = old.rows;
  if (old.src.empty() || cols < 1 || rows < 1 || int64_t(cols) * rows > 48000) return;
  int cursor = -1;
  if (t->view == 0 && t->cursor_on) {
    if (old.cursor >= 0) cursor = old.cursor;
    else if (t->cx >= 0 && t->cx < cols && t->cy >= 0 && t->cy < rows) cursor = t->cy * cols + t->cx;
  }
  // The views are laid in one after another each frame: the n-th keeps the layout it gave last
  // frame while the display it starts from, its place and the places before it stay the same.
  static std::unique_ptr<LayoutMemo> memos[9];
  std::unique_ptr<LayoutMemo>& memo = memos[count];
  if (!memo) memo = std::make_unique<LayoutMemo>();
  memo->begin();
  memo->add(old.cells);
  memo->add(old.src);
  memo->add(old.marks);
  for (int v : {cols, rows, old.layouts, old.cursor, cursor}) memo->add_value(v);
  memo->add_value(r);
  memo->add(placed, sizeof(TvRect) * size_t(count));
  memo->add_colors();
  int changed = 0;
  if (memo->hit()) {
    changed = memo->outcome();
    if (changed) display_copy(&old, memo->display());
  } else {
    changed = tv_reflow(old, cursor, r, placed, count);
    memo->store(changed, changed ? &old : nullptr);
  }
  if (changed) s_span_epoch++;
}

int chrome_tv_slot_of(uint32_t tab_id) {
  for (int s = 2; s < kViewSlots; s++)
    if (viewsState().g_tvs[s].open && tab_id && viewsState().g_tvs[s].tab_id == tab_id) return s;
  return -1;
}

int chrome_tv_open_tab(uint32_t tab_id) {
  if (tab_id == 0 || !tab_exists(tab_id)) return -1;
  close_gone_views();
  const int shown = chrome_tv_slot_of(tab_id);
  if (shown >= 0) return shown;
  for (int s = 2; s < kViewSlots; s++) {
    TabView& v = viewsState().g_tvs[s];
    if (v.open) continue;
    // A fresh view: its place and size start over; the drawn rows' storage is kept.
    PanelRemap drawn = std::move(v.drawn);
    v = TabView{};
    v.drawn.rows = std::move(drawn.rows);
    v.tab_id = tab_id;
    v.open = 1, v.phase = 1, v.alpha = 1, v.anim_alpha = 1;
    v.last_tick = term_tick();
    repaint();
    return s;
  }
  return -1;
}

void chrome_tv_close_slot(int slot) {
  if (slot < 0 || slot >= kViewSlots) return;
  if (slot >= 2) {
    close_mini(slot);
  } else {
    if (viewsState().g_tv_drag_slot == slot) viewsState().g_tv_drag_slot = -1;
    close_slot(viewsState().g_tvs[slot]);
  }
  if (slot == 0) viewsState().g_settings_open = 0;
  repaint();
}

void chrome_tv_scroll(int slot, int lines) {
  if (slot < 2 || slot >= kViewSlots || !viewsState().g_tvs[slot].open) return;
  TabView& v = viewsState().g_tvs[slot];
  const long long s = (long long)v.scroll + lines;
  v.scroll = int(std::clamp<long long>(s, 0, INT_MAX));
  v.phase = 1, v.alpha = 1, v.shown_ms = v.fade_ms = 0;
  v.last_tick = term_tick();
  repaint();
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
