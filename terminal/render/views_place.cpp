// Where the tab views go in each frame: the placement search over the shown text, its cost, the
// views' move animation and settling.
#include "render/views.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "render/display.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/settings.h"
#include "render/winstate.h"
#include "views_internal.h"

namespace term {

using namespace tv;

namespace {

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

// Cells of visible row y of the term as displayed, and how many.
const Cell* shown_row(const Term* t, int y, int* n) {
  *n = 0;
  // The displayed copy, when it belongs to this term, holds full rows one after another, so a
  // row's start is y times the width.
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
  // A row that cannot be had is null with *n at 0, so callers must let *n bound their loops.
  if (!h) return nullptr;
  *n = std::min(h->len, t->cols);
  return h->cells;
}

// Where the cursor shows: the displayed copy's place when it moved it.
bool shown_cursor(const Term* t, int* cx, int* cy) {
  // Scrolled back or switched off, the cursor is not shown and so does not count as ink.
  if (t->view != 0 || !t->cursor_on) return false;
  *cx = t->cx, *cy = t->cy;
  if (display_valid_for(t) && displayState().g_display->cursor >= 0)
    *cx = displayState().g_display->cursor % t->cols, *cy = displayState().g_display->cursor / t->cols;
  return *cx >= 0 && *cx < t->cols && *cy >= 0 && *cy < t->rows;
}

// Hashes what is on show, cursor included, so that animate can tell when the text has been quiet.
uint64_t content_hash_of(const Term* t) {
  Fnv f{kHashStart};
  f.word(uint32_t(t->cx) | uint64_t(uint32_t(t->cy)) << 32);
  f.word(uint64_t(t->cursor_on));
  f.word(uint32_t(t->view) | uint64_t(uint32_t(t->hist_count)) << 32);
  // Above 48000 cells the text is not read, and changes in it alone leave the hash as it was;
  // chrome_tv_cost stops at the same size.
  if (int64_t(t->cols) * t->rows > 48000) return f.h;
  for (int y = 0; y < t->rows; y++) {
    int n = 0;
    const Cell* row = shown_row(t, y, &n);
    while (n > 0 && row[n - 1].cp == 32 && row[n - 1].bg == 0 && row[n - 1].attr == 0 && !row[n - 1].link) n--;
    // Plain blanks at the row's end were trimmed off, so a short history line and its padded grid
    // copy hash alike. The length marks where the row ends.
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

// The size a view asks for this frame; the list figures are filled for the Settings card alone.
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
    // The title and the section row take two of the card's rows.
    w.list_visible = w.h - 2;
    w.list_total = settings_list_total();
  } else if (s == 1) {
    // Six rows are the title and the five lines draw_view writes; with less room the last lines
    // are dropped.
    w.w = 28, w.h = std::min(room, 6);
  } else {
    // A preferred size of 0 means unset and gives 28 by 9, cut down to the grid.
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

// The ink span of every shown row, kept while the shown text stays as it is: a placement
// search asks for the same rows again and again.
struct InkSpan {
  // From the first inked column to one past the last; -1 marks a row without ink.
  int s = -1, e = -1;
};
// The epoch starts ahead of the epoch the spans were built for, so the first request builds them.
uint64_t s_span_epoch = 1, s_spans_of = 0;
const Term* s_spans_term = nullptr;
std::vector<InkSpan> s_spans;

const std::vector<InkSpan>& ink_spans(const Term* t) {
  // Changed text alone does not show here: unless the epoch is raised, old spans are handed out.
  // The result refers to the shared vector, which the next rebuild overwrites.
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
        // Gaps inside the span count as ink: ink at columns 2 and 10 gives 2 to 11, nine cells.
        if (k.s < 0) k.s = x;
        k.e = x + 1;
      }
    // The cursor counts as ink, two cells of it on a wide character. On an empty row with the
    // cursor at column 5 the span becomes 5 to 6.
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

// Fewer covered rows win, then fewer cells, then the third cost. The candidate index breaks ties,
// so the order in which candidates are listed is a preference.
bool better(const PlacementResult& a, const PlacementResult& b) {
  if (a.covered_rows != b.covered_rows) return a.covered_rows < b.covered_rows;
  if (a.covered_cells != b.covered_cells) return a.covered_cells < b.covered_cells;
  if (a.cost3 != b.cost3) return a.cost3 < b.cost3;
  return a.index < b.index;
}

// Whether the best place is worth leaving the previous one for.
bool worth_moving(const PlacementResult& p, const PlacementResult& b) {
  // These thresholds keep a view from hopping about for small gains. Leaving covered text for a
  // place that covers none is worth it at once.
  if (p.covered_cells > 0 && b.covered_cells == 0) return true;
  // Two rows fewer must come with a third more cells on the old place: 5 rows and 12 cells against
  // 3 rows and 9 pass, as 36 >= 36.
  if (p.covered_rows >= b.covered_rows + 2 && 3 * p.covered_cells >= 4 * b.covered_cells) return true;
  // Without such a gain in rows the old place must cover at least 8 cells more and twice as many:
  // 20 against 10 passes, 12 against 6 does not.
  if (p.covered_rows >= b.covered_rows && p.covered_cells - b.covered_cells > 7 &&
      p.covered_cells >= 2 * b.covered_cells)
    return true;
  return p.covered_cells == 0 && b.covered_cells == 0 && p.cost3 - b.cost3 > 63 && p.cost3 >= 2 * b.cost3;
}

// Costs a candidate; false when the cost function rejects it.
bool costed(const TvRect& r, int index, TvCost cost, void* ctx, PlacementResult* out) {
  int c[3] = {0, 0, 0};
  if (!cost(r, c, ctx) || c[0] < 0 || c[1] < 0 || c[2] < 0) return false;
  // Rows and cells are made to be both zero or both above zero, so that worth_moving can take
  // covered_cells == 0 to mean no text is covered.
  if (c[1] == 0 && c[0] != 0) c[1] = c[0];
  if (c[0] == 0 && c[1] != 0) c[0] = 1;
  *out = PlacementResult{r, c[0], c[1], c[2], index, 1};
  return true;
}

// Everything one frame's placement works with.
struct Frame {
  const Term* t;
  uint32_t now;
  bool busy, interacting, restack;
  uint64_t content;
  TabViewCostContext ctx;
  // Taken rectangles: the panel's area first, then the views in the order they were placed.
  TvRect placed[9];
  int nplaced = 0;
  TvRect anchor;
  // Places from the frame before, kept here because the views' own flags are cleared before the
  // new placement.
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
    // The title, the section row and then the list. With 12 rows in total, offset 8 and height 10,
    // the capacity is 8 and the count is 4.
    L.section_row = v.r.y + 1;
    L.settings_list_row = v.r.y + 2;
    L.settings_capacity = std::max(0, v.r.h - 2);
    L.settings_count =
        std::clamp(w.list_total - settingsModel().g_setting_offset[settingsModel().g_settings_tab ? 1 : 0], 0,
                   L.settings_capacity);
  }
}

// Makes r the view's place and enters it among the taken ones. Without a result the costs are
// recorded as zero with index -1, so a later search can still use the place as the previous one.
void place_at(Frame& f, int s, const TvRect& r, const PlacementResult* result) {
  TabView& v = viewsState().g_tvs[s];
  if (result) v.current = *result;
  else v.current = PlacementResult{r, 0, 0, 0, -1, 1};
  v.r = r;
  v.placed = 1;
  fill_layout(v, s, f.want[s]);
  // The reflow is given the rectangles placed earlier, so r joins the list after this call.
  chrome_tv_reflow_apply(f.t, r, f.placed, f.nplaced);
  if (f.nplaced < 9) f.placed[f.nplaced++] = r;
  if (s >= 2 && f.ctx.count < 4) f.ctx.minis[f.ctx.count++] = r;
}

// The view's move stops where it is: interrupted when it was running.
void freeze(TabView& v, Frame& f) {
  // A move cut short counts as a move, which starts the longer wait before the next one. The other
  // resets make the quiet period begin again from now.
  if (v.anim_phase != 0) v.moved_recently = 1, v.moved_at = f.now;
  v.anim_phase = 0;
  v.settled = 0;
  v.anim_alpha = 1;
  v.content_hash = f.content;
  v.changed_at = f.now;
}

// Covers what bears on the place apart from the text. The rectangles placed so far are part of it,
// so when one view moves, those after it in the order start their wait anew. Pointers serve as
// identities; their contents are not read.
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
  // The first frame just starts the clock and returns false; chrome_tv_prepare searches anyway,
  // because the view had no state.
  if (!v.anim_on) {
    v.anim_on = 1, v.anim_phase = 0, v.settled = 0, v.anim_alpha = 1;
    v.content_hash = f.content, v.layout_hash = h2;
    v.changed_at = now;
    return false;
  }
  // New text, a new layout or a busy user cancels a move under way, shows the view fully again and
  // restarts the quiet period.
  if (f.content != v.content_hash || h2 != v.layout_hash || f.busy) {
    if (v.anim_phase != 0) v.moved_recently = 1, v.moved_at = now;
    v.anim_phase = 0, v.settled = 0, v.anim_alpha = 1;
    v.content_hash = f.content, v.layout_hash = h2;
    v.changed_at = now;
    return false;
  }
  // Phase 1 fades the view out at its old place: 75 ms into the 300 the alpha is 0.75. Phase 2
  // fades it in at the new one.
  if (v.anim_phase == 1) {
    const uint32_t e = now - v.phase_at;
    if (e < kMoveFadeMs) {
      v.anim_alpha = 1.0f - float(e) / float(kMoveFadeMs);
      return false;
    }
    v.anim_phase = 2, v.phase_at = now, v.anim_alpha = 0;
    const PlacementResult& p = v.pending;
    // The new place was chosen when the fade began, so it is checked again before the switch. If
    // the size or the free space has changed, the view stays and shows at full alpha.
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
  // A settled view is not searched for again until one of the resets above clears the flag.
  if (v.settled) return false;
  // The text must have been still for 450 ms, and a view that has moved waits 2 seconds from the
  // end of that move.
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
  // near is the side holding the anchor's middle. With 100 columns, an anchor at 72 and both 28
  // wide, 172 is not below 100, so near is 72 and far is 0.
  const int near = 2 * a.x + a.w < cols ? 0 : cols - w, far = near == 0 ? cols - w : 0;
  const int abottom = a.y + a.h, pend = k.y + k.h;
  // Slides a start down past whatever it overlaps: hitting a rectangle that ends at row 9 with gap
  // 2 continues at row 11. Each step clears at least one rectangle, so nplaced steps are enough;
  // running off the bottom fails.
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
    // In order of preference: below the anchor, then below the panel on the far and near side,
    // then from the top. Each place is tried with a gap of two rows before none.
    int x, y, gap;
  } starts[10] = {{near, abottom + 2, 2}, {near, abottom, 0}, {far, pend + 2, 2}, {far, pend, 0}, {near, pend + 2, 2},
                  {near, pend, 0},        {far, 0, 2},        {far, 0, 0},        {near, 0, 2},   {near, 0, 0}};
  TvRect cands[12];
  bool ok[12] = {};
  for (int i = 0; i < 10; i++) ok[i] = walk(starts[i].x, starts[i].y, starts[i].gap, &cands[i]);
  // This fallback is not walked clear of the other views; the cost function turns it down if it
  // overlaps one.
  cands[10] = {(cols - w) / 2, std::min(pend, rows - h), w, h};
  ok[10] = true;
  // A restack leaves the current place out, so that the views can line up afresh.
  if (v.current.valid && !f.restack) cands[11] = v.current.r, ok[11] = true;
  PlacementResult res[12];
  int cls[12];
  bool have[12] = {};
  for (int i = 0; i < 12; i++) {
    if (!ok[i]) continue;
    const TvRect& r = cands[i];
    if (!in_term(r, t) || r.w != w || r.h != h || tq_tv_rect_overlap(r, k)) continue;
    bool repeat = false;
    // The first of several equal places keeps its index. The current place may thus stand under a
    // lower index than 11, which is why cur is found by comparing rectangles.
    for (int j = 0; j < i && !repeat; j++) repeat = have[j] && same(cands[j], r);
    if (repeat) continue;
    TabViewCostContext ctx = f.ctx;
    if (!costed(r, i, chrome_tv_cost, &ctx, &res[i])) continue;
    have[i] = true;
    // Covering over a third of the view puts a place in the last class: for 28 by 9, more than 84
    // cells. The two starts below the anchor otherwise lead, and places starting above the panel's
    // end come last.
    if (res[i].covered_cells > w * h / 3) cls[i] = 2;
    else if (i <= 1) cls[i] = 0;
    else cls[i] = r.y < pend ? 2 : 1;
  }
  auto wins = [&](int i, int j) {  // candidate i beats j
    if (cls[i] != cls[j]) return cls[i] < cls[j];
    // Among the first class the order decides and not the cost, so the place with the gap is taken
    // even if it covers a little more.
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
  // The current place is kept unless the best one has a better class, or is both cheaper and worth
  // the move.
  if (cur >= 0 && cls[best] >= cls[cur] &&
      !(better(res[best], res[cur]) && !same(res[best].r, res[cur].r) && worth_moving(res[cur], res[best])))
    return res[cur];
  return res[best];
}

}  // namespace

bool tv::same(const TvRect& a, const TvRect& b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

// Edges are half open: columns 0 to 27 and a rectangle starting at 28 touch without overlapping.
// An empty rectangle overlaps nothing.
int tq_tv_rect_overlap(const TvRect& a, const TvRect& b) {
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

int chrome_tv_rect_available(const TvRect& r, const TvRect& keep_out, const Term* t, int slot) {
  if (!t || !in_term(r, t)) return 0;
  if (keep_out.w > 0 && keep_out.h > 0 && tq_tv_rect_overlap(r, keep_out)) return 0;
  // During a frame this sees just the views placed so far. A slot of -1 leaves none out, while a
  // view's own slot keeps it from blocking itself.
  for (int s = 0; s < kViewSlots; s++)
    if (s != slot && viewsState().g_tvs[s].placed && tq_tv_rect_overlap(r, viewsState().g_tvs[s].r)) return 0;
  return 1;
}

void tv::ink_spans_changed() { s_span_epoch++; }

// Returns 0 to reject a place. Otherwise it returns 1 with the inked rows covered, the cells of
// their spans covered, and a third cost of 0.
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
  // On so large a grid the text is not weighed and a place that passed the checks above costs
  // nothing.
  if (int64_t(t->cols) * t->rows > 48000) return 1;
  const std::vector<InkSpan>& spans = ink_spans(t);
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, t->rows); y++) {
    const InkSpan& k = spans[size_t(y)];
    // The overlap of span and view: ink from 0 to 40 under a view at 30, 28 wide, costs one row
    // and 10 cells.
    const int a = std::max(k.s, r.x), b = std::min(k.e, r.x + r.w);
    if (k.s >= 0 && a < b) costs[0]++, costs[1] += b - a;
  }
  return 1;
}

void tq_tv_place(PlacementResult* out, int cols, int rows, const TvRect& a, int w, int h,
                 const PlacementResult* previous, TvCost cost, void* ctx) {
  *out = PlacementResult{};
  if (cols <= 0 || rows <= 0 || w <= 0 || h <= 0 || w > cols || h > rows) return;
  if (a.w <= 0 || a.h <= 0 || a.x < 0 || a.y < 0 || a.x + a.w > cols || a.y + a.h > rows) return;
  const int bottom = a.y + a.h, maxx = cols - w, maxy = rows - h;
  // nx keeps the anchor's column, or goes flush right if the anchor touches that edge or the view
  // would not fit there; fx is the side away from it. With 100 columns, an anchor at 72 and both
  // 28 wide, nx is 72 and fx is 0.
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
  // The last entry repeats the first as a filler and is skipped as such, unless a previous place
  // stands in for it.
  if (previous && previous->valid) cands[11] = previous->r;
  PlacementResult best, prev_costed;
  bool have = false, prev_seen = false;
  for (int i = 0; i < 12; i++) {
    const TvRect& r = cands[i];
    // A previous place of another size fails here too, so it cannot hold the view back below.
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

void chrome_tv_prepare(const Term* t) {
  s_span_epoch++;  // the display was built anew for this frame
  Frame f{};
  f.t = t;
  f.now = term_tick();
  // These hold for as long as they last; the pause after input below adds 700 ms to them.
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
  // Slots without a tab in the list follow, so order names each slot once.
  for (int s = 2; s < kViewSlots; s++)
    if (!taken[s]) order[n++] = s;
  // Places are saved and then cleared before the early returns, so no view stays placed in a frame
  // that gives it none. The availability and cost checks rely on the cleared flags.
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
  // A signature of 0 makes the next view to open count as a change in the stack.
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
  // A panel reaching past the right edge is cut to the grid, since both searches refuse an area
  // that sticks out.
  if (keep.x + keep.w > t->cols) keep.w = std::max(0, t->cols - keep.x);
  f.ctx.t = t;
  f.ctx.keep_out = keep;
  // Being first in the list, the panel's area is avoided by the walks like a view.
  f.placed[f.nplaced++] = keep;
  f.anchor = keep;
  f.content = content_hash_of(t);
  // Under 56 columns a 28-wide card cannot stand beside the panel, so it gets the larger gap above
  // or below: 40 rows with the panel on 5 to 25 leave max(15, 5) = 15.
  const int room = t->cols < 56 ? std::max(t->rows - end, top) : t->rows;
  for (int s = 0; s < kViewSlots; s++) f.want[s] = wanted_size(s, viewsState().g_tvs[s], t, room);
  // Covers the panel's area and the order, state and tabs of the views. A change asks for a
  // restack, which stays pending until the user is idle.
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
    // The pinned corner is pulled in until the view fits: pin_x 90 with 100 columns and 28 wide
    // becomes 72.
    TvRect r{std::clamp(v.pin_x, 0, std::max(0, t->cols - w.w)), std::clamp(v.pin_y, 0, std::max(0, t->rows - w.h)),
             w.w, w.h};
    bool ok = w.w >= 18 && w.h >= kMinHeight[s] && chrome_tv_rect_available(r, keep, t, -1);
    // During work a pinned view may not take the place an unpinned one had, which would make that
    // one jump.
    if (ok && f.busy)
      for (int o = 0; o < kViewSlots && ok; o++)
        if (o != s && viewsState().g_tvs[o].open && !viewsState().g_tvs[o].pinned && f.prev_placed[o] &&
            tq_tv_rect_overlap(r, f.prev_rect[o]))
          ok = false;
    // If the pin cannot be honoured, last frame's place serves when still free. A card must have
    // kept its size there; a mini view may stay at its old one.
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
      // A view whose size or free space has changed cannot stay; it goes through the ordinary pass
      // below.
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
    // A pinned card that found no place goes on to an ordinary search; a mini view in that state
    // is left out of this frame.
    if (v.pinned && (v.placed || s >= 2)) continue;
    if (frozen[s]) {
      // The next view looks for a place relative to the last unpinned one placed.
      f.anchor = v.r;
      continue;
    }
    const Wanted& w = f.want[s];
    const uint64_t h2 = layout_hash_of(f, w);
    // This and the next two must be read before animate, which overwrites the hash, the flag and
    // possibly the current place.
    const bool layout_changed = h2 != v.layout_hash;
    const bool usable = v.current.valid && fits_wanted(v, w) && chrome_tv_rect_available(v.current.r, keep, t, -1);
    const bool had_state = v.anim_on;
    const bool settles = animate(v, f, h2, w);
    bool seek = false;
    if (w.h < kMinHeight[s]) {
      v.settled = 1;
    } else {
      // A search runs for a new view, for mini views in a restack, when the old place was lost to
      // a layout change, or once the view has settled.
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
      // With no usable old place there is nothing to fade from, so the result is taken at once;
      // otherwise it waits in pending while animate fades the view out.
      if (!usable || !had_state || f.restack) {
        v.current = res;
        v.anim_phase = 0, v.anim_alpha = 1;
      } else if (res.valid && !same(res.r, v.current.r)) {
        v.pending = res;
        v.anim_phase = 1, v.phase_at = f.now, v.anim_alpha = 1;
      }
    }
    // If the place fails this last check the view stays unplaced, and render_tvs_range passes it
    // over.
    if (v.current.valid && fits_wanted(v, w) && chrome_tv_rect_available(v.current.r, keep, t, -1)) {
      const PlacementResult keep_result = v.current;
      place_at(f, s, v.current.r, &keep_result);
      f.anchor = v.r;
    }
  }
  chrome_tv_schedule();
  // While the user interacts no wake is set for the restack; it is for the plain pause after
  // input.
  if (viewsState().g_tv_stack_pending && !f.interacting && winState().g_chrome_input_at != 0 &&
      f.now - winState().g_chrome_input_at < kInputPauseMs) {
    // The restack waits for the pause in input; wake for it.
    uint32_t d = kInputPauseMs - (f.now - winState().g_chrome_input_at);
    for (int s = 0; s < 2; s++)
      if (viewsState().g_tvs[s].open) d = min0(d, card_delay(viewsState().g_tvs[s], s, f.now));
    arm(d);
  }
}

}  // namespace term
