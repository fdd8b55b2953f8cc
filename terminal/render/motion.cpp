/*
 * Moves the side panel off the terminal text it covers once the screen has been still for a while.
 * chrome_motion_frame is the per-frame driver: it hashes content and layout to notice changes,
 * holds off while the user is active, and then lets chrome_motion_search look for a better side
 * and row. The search ranks placements with cheap per-row sums and gives only the promising ones a
 * full score through chrome_motion_score. An accepted target is reached by a fade out, a jump
 * while invisible and a fade in. Progress lives in g_chrome_motion between frames, so the frame
 * function must keep being called for a fade to finish.
 */
#include "render/motion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/fs.h"
#include "render/classify.h"
#include "render/cuties.h"
#include "render/display.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

namespace {

// kFadeMs is the length of one fade, so a whole move takes two of them. kStillMs is the quiet time
// needed before a search, kHoldMs the wait after a move or a layout change, and kInputMs the wait
// after input.
constexpr uint32_t kFadeMs = 300, kHoldMs = 2000, kStillMs = 450, kInputMs = 700;
// The panel's width in terminal columns as the scores assume it; it has to agree with the width
// the panel is drawn with.
constexpr int kPanel = 28;

// The test hook: -1 none, 0 no motion, 1 motion also while unfocused.
int test_hook() {
  // Read once and kept in a static, so later changes to the environment have no effect. The second
  // variable counts only when the first is set.
  static int hook = [] {
    if (!plat::hasEnv("VEXMOOR_TERM_CTL")) return -1;
    const std::string v = plat::getEnv("VEXMOOR_TERM_TEST_CHROME_MOTION");
    return v == "0" ? 0 : v == "1" ? 1 : -1;
  }();
  return hook;
}

void set_timer6(int ms) {
  if (presenter().g_set_timer) presenter().g_set_timer(6, ms);
}

// A running hash for noticing changes between frames. bytes() uses the FNV-1a step, xor and then
// multiply, so the order of the fed values matters.
struct Hash {
  uint64_t h = 0x14650fb0739d0383ull;
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes(reinterpret_cast<const uint8_t*>(&v) + i, 1);
  }
  void u64(uint64_t v) { bytes(&v, 8); }
  // Whole words at a time: the screen is hashed every frame, and its cells are words.
  void words(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      // Copied rather than cast, because p need not be aligned for a 64-bit read.
      std::memcpy(&w, b + i, 8);
      h = (h ^ w) * 0x100000001b3ull;
      // A multiply carries bits only upwards, so the high half is folded back down; otherwise the
      // upper bytes of a word would hardly reach the low bits of the hash.
      h ^= h >> 29;
    }
    bytes(b + i, n - i);
  }
};

// Covers the cells, the cursor, the scroll position and the history count. Because of the count,
// output that scrolls identical lines past still registers as a change.
uint64_t content_hash(const Term* t, const std::vector<Cell>& snap, const std::vector<uint8_t>& pinned) {
  Hash h;
  h.words(snap.data(), snap.size() * sizeof(Cell));
  h.u32(uint32_t(t->cx));
  h.u32(uint32_t(t->cy));
  h.u32(uint32_t(t->cursor_on));
  h.u32(uint32_t(t->view));
  h.u32(uint32_t(t->hist_count));
  h.bytes(pinned.data(), pinned.size());
  return h.h;
}

// Covers what shapes the panel or the terminal from outside. The panel's own side and row are
// absent, since chrome_motion_frame compares those separately.
uint64_t layout_hash(const Term* t) {
  Hash h;
  const int active = panelState().g_panel_source ? panelState().g_panel_source->active_index() : -1;
  const uint32_t active_id = active >= 0 ? panelState().g_panel_source->tab(active, 0).id : 0;
  const uint64_t v[16] = {t->serial,
                          uint64_t(font_row(fontState().g_font)),
                          uint64_t(lookState().g_scheme ? lookState().g_scheme->key : 0),
                          active_id,
                          uint64_t(t->cols),
                          uint64_t(t->rows),
                          uint64_t(panelState().g_panel_source ? panelState().g_panel_source->tab_count() : 0),
                          uint64_t(int64_t(active)),
                          uint64_t(viewsState().g_settings_open) << 8 | uint64_t(settingsModel().g_settings_tab),
                          uint64_t(int64_t(settingsModel().g_setting_offset[settingsModel().g_settings_tab ? 1 : 0])),
                          uint64_t(int64_t(panelState().g_tab_offset)),
                          uint64_t(panelState().g_chrome.page_capacity),
                          uint64_t(panelState().g_chrome.shown_tabs),
                          uint64_t(int64_t(panelState().g_chrome.settings_capacity)),
                          uint64_t(int64_t(panelState().g_chrome.settings_count)),
                          0};
  for (uint64_t x : v) h.u64(x);
  return h.h;
}

// True while the user is doing something that a moving panel would disturb. A test hook of 1 lifts
// only the focus condition; the others still apply.
bool busy() {
  if (panelState().g_panel_dragging) return true;
  if (!winState().g_focused && test_hook() != 1) return true;
  if (chrome_hovered() || chrome_preview_active()) return true;
  if (pointerState().g_sel_on || pointerState().g_sel_drag || pointerState().g_sb_drag) return true;
  int c = 0, r = 0;
  for (int s = 0; s < kViewSlots; s++)
    if (tv_cell_at(s, pointerState().g_mouse_x, pointerState().g_mouse_y, &c, &r)) return true;
  return viewsState().g_cutie_focus_id > 0 || viewsState().g_tv_drag_slot >= 0;
}

// The panel's first column: 0 for side 2, the left, and otherwise the right edge, so 72 on a
// 100-column terminal.
int panel_col(int side, int cols) { return side == 2 ? 0 : std::max(cols - kPanel, 0); }

// The ink span of a row, widened to the cursor.
bool ink_span(const Cell* row, int cols, int r, int cursor, int* s, int* e) {
  *s = -1, *e = -1;
  for (int c = 0; c < cols; c++)
    if (cell_covers_chrome(row[c])) {
      if (*s < 0) *s = c;
      *e = c + 1;
    }
  // The cursor counts as ink even on a blank cell, and as two columns on a wide character, so a
  // placement that hides it scores as covering something.
  if (cursor >= 0 && cursor / cols == r) {
    const int cx = cursor % cols, w = row[cx].wide == WIDE_LEFT ? 2 : 1;
    *s = *s < 0 ? cx : std::min(*s, cx);
    *e = std::max(*e, std::min(cx + w, cols));
  }
  return *s >= 0;
}

// Gaps inside the ink span count as covered too. With 100 columns, p0 72 and ink from 60 to 90,
// the result is 90 - 72 = 18. Rows off the screen give 0, which lets callers probe above and below
// the panel without checks.
int overlap_width(const Cell* cells, int cols, int rows, int r, int cursor, int p0) {
  if (r < 0 || r >= rows) return 0;
  int s = 0, e = 0;
  if (!ink_span(&cells[size_t(r) * size_t(cols)], cols, r, cursor, &s, &e)) return 0;
  return std::max(0, std::min(e, p0 + kPanel) - std::max(s, p0));
}

// Ink cells in the two columns beside the panel on its text side.
int beside(const Cell* row, int cols, int side) {
  // The two columns are 28 and 29 for the left side, and 70 and 71 for the right side of a
  // 100-column terminal.
  const int a = side == 2 ? kPanel : cols - kPanel - 2;
  int n = 0;
  for (int c = std::max(a, 0); c < std::min(a + 2, cols); c++) n += cell_covers_chrome(row[c]) ? 1 : 0;
  return n;
}

// Compares field by field, the first difference decides, and lower wins. Equal scores return
// false, so a tie leaves the placement held so far in place.
bool better(const MotionScore& a, const MotionScore& b) {
  if ((a.covered_rows == 0) != (b.covered_rows == 0)) return a.covered_rows == 0;
  if (a.covered_rows != b.covered_rows) return a.covered_rows < b.covered_rows;
  if (a.covered_cells != b.covered_cells) return a.covered_cells < b.covered_cells;
  if (a.side_change != b.side_change) return a.side_change < b.side_change;
  if (a.moved_rows != b.moved_rows) return a.moved_rows < b.moved_rows;
  if (a.moved_cells != b.moved_cells) return a.moved_cells < b.moved_cells;
  if (a.crowding != b.crowding) return a.crowding < b.crowding;
  return a.distance < b.distance;
}

// A cheap estimate of one placement, made from the text as it stands before any display is built.
// Fixed counts come from rows of kind 2 outside composer boxes, other counts from the remaining
// rows. A side of 0 marks an empty slot.
struct Candidate {
  int side = 0, dock = 0;
  int fixed_rows = 0, fixed_cells = 0, other_rows = 0, other_cells = 0, crowding = 0, distance = 0, side_change = 0;
};

// Fixed rows weigh more than a change of side, and a change of side more than other rows. This
// order only picks what gets a full score; better() makes the final choice.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if ((a.fixed_rows == 0) != (b.fixed_rows == 0)) return a.fixed_rows == 0;
  if (a.fixed_rows != b.fixed_rows) return a.fixed_rows < b.fixed_rows;
  if (a.fixed_cells != b.fixed_cells) return a.fixed_cells < b.fixed_cells;
  if (a.side_change != b.side_change) return a.side_change < b.side_change;
  if (a.other_rows != b.other_rows) return a.other_rows < b.other_rows;
  if (a.other_cells != b.other_cells) return a.other_cells < b.other_cells;
  if (a.crowding != b.crowding) return a.crowding < b.crowding;
  return a.distance < b.distance;
}

// A full score: the display for the placement is built and scored with its source map.
bool full_score(MotionScore* out, const Term* t, const std::vector<Cell>& snap, const std::vector<uint8_t>& pinned,
                int side, int dock, int height_rows, int cur_side, int cur_dock, DisplayScreen* d) {
  // Docks count panel rows while scores count terminal rows, so the range is converted first. On
  // failure out is left untouched; d is scratch space that the next call overwrites.
  int top = 0, end = 0;
  panel_term_rows_for(dock, dock + height_rows, &top, &end);
  if (!chrome_display_build(d, snap.data(), t, pinned.data(), side, panel_col(side, t->cols), top, end - top))
    return false;
  chrome_motion_score(out, d->cells.data(), d->src.data(), t->cols, t->rows, side, top, end - top, cur_side, cur_dock,
                      d->cursor, dock);
  return true;
}

}  // namespace

// With a map the cells are a built display, and the whole screen is scanned for displaced text.
// With a null map only the panel's rows are read and the moved counts stay 0. top and height are
// terminal rows, while dock is used only for the distance.
void chrome_motion_score(MotionScore* out, const Cell* cells, const uint32_t* map, int cols, int rows, int side,
                         int top, int height, int current_side, int current_dock, int cursor, int dock) {
  *out = MotionScore{};
  out->side = side;
  out->dock = dock;
  out->distance = std::abs(dock - current_dock);
  out->side_change = side != current_side ? 1 : 0;
  const int p0 = panel_col(side, cols);
  const int first = map ? 0 : std::max(top, 0), last = map ? rows : std::min(top + height, rows);
  for (int r = first; r < last; r++) {
    const Cell* row = &cells[size_t(r) * size_t(cols)];
    if (map) {
      int moved = 0;
      for (int c = 0; c < cols; c++) {
        const size_t i = size_t(r) * size_t(cols) + size_t(c);
        // An ink cell whose source index differs from its own index was displaced: at 100 columns,
        // row 2 column 5 is index 205, and any other value there counts as a move.
        if (cell_covers_chrome(row[c]) && map[i] != i) moved++;
      }
      out->moved_cells += moved;
      out->moved_rows += moved > 0 ? 1 : 0;
    }
    // Displaced text counts anywhere on the screen, covered text only under the panel's rows.
    if (r < top || r >= top + height) continue;
    const int w = overlap_width(cells, cols, rows, r, cursor, p0);
    if (w > 0) out->covered_rows++, out->covered_cells += w;
    out->crowding += beside(row, cols, side);
  }
  // Text in the two rows above and below the panel adds crowding. For top 1 and height 10 these
  // are rows 0, -1, 11 and 12, and row -1 adds nothing.
  for (int k = 1; k <= 2; k++) {
    out->crowding += overlap_width(cells, cols, rows, top - k, cursor, p0);
    out->crowding += overlap_width(cells, cols, rows, top + height - 1 + k, cursor, p0);
  }
}

// Drops a fade in progress but keeps the two counters, which run across resets. The drawn alpha
// goes back to 1 so that an interrupted fade cannot leave the panel translucent.
void chrome_motion_reset() {
  ChromeMotion& m = motionState().g_chrome_motion;
  const int searches = m.searches, moves = m.moves;
  m = ChromeMotion{};
  m.searches = searches;
  m.moves = moves;
  panelDraw().g_chrome_motion_alpha = 1;
}

// Returns 1 with the target side and row set, or 0 if the panel should stay. Setting searched
// first means a search without result is not repeated until the content, the layout or user
// activity clears the flag.
int chrome_motion_search(const Term* t, const std::vector<Cell>& snap, const std::vector<uint8_t>& pinned) {
  ChromeMotion& m = motionState().g_chrome_motion;
  m.searched = 1;
  m.searches++;
  const uint64_t began = qpc_now();
  const int H = panelState().g_chrome.end_row - panelState().g_chrome.top_row, cols = t->cols, rows = t->rows;
  if (H <= 0 || int64_t(cols) * rows > 48000 || cols <= kPanel) return 0;
  const int S = lookState().g_tab_underlay == 2 ? 2 : 1, D = panelState().g_chrome.top_row;
  // Kept between searches so that its large buffers can be reused; each full score overwrites it.
  static DisplayScreen d;
  MotionScore C;
  if (!full_score(&C, t, snap, pinned, S, D, H, S, D, &d)) return 0;
  // A panel that covers nothing has no reason to move, which spares the classification and sums
  // below.
  if (C.covered_rows == 0) return 0;
  // Fixed rows: tables, code and the like outside every composer box.
  std::vector<LineRecord> recs(static_cast<size_t>(rows));
  cr_classify_all(recs.data(), snap.data(), cols, rows, pinned.data());
  std::vector<uint8_t> in_box(size_t(rows), 0);
  int pos = 0;
  ComposerBox box;
  while (cp_next(snap.data(), cols, rows, &pos, lookState().g_look.background, &box))
    for (int r = std::max(box.top, 0); r < std::min(box.end, rows); r++) in_box[size_t(r)] = 1;
  const int cursor = display_cursor_index(t);
  // Running sums per side over one-row scores.
  struct Sums {
    std::vector<int> rows_, cells, fixed_rows, fixed_cells, beside_;
  } sums[3];
  // Entry i + 1 holds the total of rows 0 to i, so the cost of a row range is one subtraction.
  // Without this, each dock tried below would have to rescan the panel's rows.
  for (int s = 1; s <= 2; s++) {
    Sums& z = sums[s];
    for (auto* v : {&z.rows_, &z.cells, &z.fixed_rows, &z.fixed_cells, &z.beside_}) v->assign(size_t(rows) + 1, 0);
    for (int r = 0; r < rows; r++) {
      const int w = overlap_width(snap.data(), cols, rows, r, cursor, panel_col(s, cols));
      const bool fixed = recs[size_t(r)].kind == 2 && !in_box[size_t(r)];
      const size_t i = size_t(r);
      z.rows_[i + 1] = z.rows_[i] + (w > 0 ? 1 : 0);
      z.cells[i + 1] = z.cells[i] + w;
      z.fixed_rows[i + 1] = z.fixed_rows[i] + (w > 0 && fixed ? 1 : 0);
      z.fixed_cells[i + 1] = z.fixed_cells[i] + (fixed ? w : 0);
      z.beside_[i + 1] = z.beside_[i] + beside(&snap[i * size_t(cols)], cols, s);
    }
  }
  auto range = [&](const std::vector<int>& v, int a, int b) {
    // Clamping lets ranges hang over the screen: rows -2 to 1 count just row 0, and an empty range
    // gives 0.
    a = std::clamp(a, 0, rows), b = std::clamp(b, 0, rows);
    return a < b ? v[size_t(b)] - v[size_t(a)] : 0;
  };
  const int rows_of_panel = panel_rows(), header = panelState().g_chrome.header_rows;
  const int tabs = panelState().g_panel_source ? panelState().g_panel_source->tab_count() : 0;
  std::vector<Candidate> best[3], bands[3];
  for (int s = 1; s <= 2; s++) {
    std::vector<Candidate> all;
    // The upper bound keeps the whole panel in the window with at least one row below its header.
    // With 30 panel rows, a header of 3 and H 12, hi is min(26, 18) = 18.
    const int lo = s == 1 ? 1 : 0, hi = std::min(rows_of_panel - header - 1, rows_of_panel - H);
    for (int dock = lo; dock <= hi; dock++) {
      if (s == S && dock == D) continue;
      // A dock that would fit a different number of tabs is skipped, since the panel's height H
      // would no longer hold there. With 30 rows, a header of 3 and 5 tabs, dock 24 fits only 3.
      if (std::max(0, std::min(rows_of_panel - dock - header, tabs)) != panelState().g_chrome.page_capacity) continue;
      int top = 0, end = 0;
      panel_term_rows_for(dock, dock + H, &top, &end);
      Candidate c;
      c.side = s;
      c.dock = dock;
      const Sums& z = sums[s];
      c.fixed_rows = range(z.fixed_rows, top, end);
      c.fixed_cells = range(z.fixed_cells, top, end);
      c.other_rows = range(z.rows_, top, end) - c.fixed_rows;
      c.other_cells = range(z.cells, top, end) - c.fixed_cells;
      c.crowding = range(z.beside_, top, end) + range(z.cells, top - 2, top) + range(z.cells, end, end + 2);
      c.distance = std::abs(dock - D);
      c.side_change = s != S ? 1 : 0;
      all.push_back(c);
    }
    // Stable, so that equal candidates keep their ascending dock order and the choice stays the
    // same from run to run.
    std::stable_sort(all.begin(), all.end(), ranks_before);
    best[s].assign(all.begin(), all.begin() + long(std::min<size_t>(6, all.size())));
    const int span = std::max(hi - lo + 1, 1);
    bands[s].assign(6, Candidate{});
    std::vector<bool> have(6, false);
    for (const Candidate& c : all) {  // sorted: the first of a band is its best
      // Six bands split the dock range, so that distant placements also get a chance: with lo 0
      // and a span of 18, dock 7 falls in band 42 / 18 = 2.
      const int b = std::clamp((c.dock - lo) * 6 / span, 0, 5);
      if (!have[size_t(b)]) bands[s][size_t(b)] = c, have[size_t(b)] = true;
    }
    for (int b = 0; b < 6; b++)
      if (!have[size_t(b)]) bands[s][size_t(b)].side = 0;
  }
  MotionScore B = C;
  int evaluated = 0;
  const int other = S == 1 ? 2 : 1;
  // Alternates sides, and every two steps alternates between the best list and the bands; n / 4 is
  // the index in either. The order starts with best[S][0], best[other][0], bands[S][0],
  // bands[other][0], then best[S][1].
  for (int n = 0; n < 24; n++) {
    const int s = n % 2 == 0 ? S : other;
    Candidate c;
    if ((n / 2) % 2 == 0) {
      if (size_t(n / 4) >= best[s].size()) continue;
      c = best[s][size_t(n / 4)];
    } else {
      c = bands[s][size_t(n / 4)];
      if (!c.side) continue;
      bool listed = false;
      for (const Candidate& k : best[s]) listed = listed || (k.dock == c.dock && k.side == c.side);
      if (listed) continue;
    }
    MotionScore sc;
    if (!full_score(&sc, t, snap, pinned, c.side, c.dock, H, S, D, &d)) continue;
    if (better(sc, B)) B = sc;
    // At least two placements are scored whatever they cost; after that the search stops once 11
    // ms have passed since it began, sums included, so that the frame is not held up for long.
    if (++evaluated >= 2 && qpc_ms(began, qpc_now()) > 11) break;
  }
  // A move has to be worth the disturbance. Clearing all covered rows is enough; a change of side
  // otherwise needs the covered rows at least halved. From 10 rows and 200 cells, a placement on
  // the same side with 8 rows and 150 cells passes, as 600 <= 600, while one with 9 rows and 150
  // cells fails, as 200 is less than twice 150.
  bool move = false;
  if (B.side == C.side && B.dock == C.dock) move = false;
  else if (B.covered_rows == 0) move = true;
  else if (better(C, B)) move = false;
  else if (B.side_change && C.covered_rows < 2 * B.covered_rows) move = false;
  else if (C.covered_rows >= B.covered_rows + 2 && 4 * B.covered_cells <= 3 * C.covered_cells) move = true;
  else
    move = B.covered_rows <= C.covered_rows && C.covered_cells - B.covered_cells >= 28 &&
           C.covered_cells >= 2 * B.covered_cells;
  if (!move) return 0;
  m.target_side = B.side;
  m.target_dock = B.dock;
  return 1;
}

// Advances the motion by one frame and returns 1 only in the frame where the panel jumps. State 0
// is idle, 1 fading out towards the target and 2 fading in at the new place.
int chrome_motion_frame(const Term* t, const std::vector<Cell>& snap, const std::vector<uint8_t>& pinned) {
  ChromeMotion& m = motionState().g_chrome_motion;
  if (test_hook() == 0 || panelState().g_pane_grid || !t) {
    chrome_motion_reset();
    set_timer6(0);
    return 0;
  }
  const uint32_t now = term_tick();
  const uint64_t ch = content_hash(t, snap, pinned), lh = layout_hash(t);
  const int side = lookState().g_tab_underlay == 2 ? 2 : 1;
  int changed = 0;
  if (!m.started || lh != m.layout_hash || side != m.side || panelState().g_chrome.top_row != m.dock) {
    const bool before = m.started;
    chrome_motion_reset();
    m.started = 1;
    m.side = side;
    m.dock = panelState().g_chrome.top_row;
    m.content_hash = ch;
    m.layout_hash = lh;
    m.change_time = m.search_time = now;
    // The first start needs only the 450 ms of stillness; a later restart after a layout change
    // also waits out the 2000 ms hold.
    m.hold = before ? kHoldMs : 0;
  } else if (ch != m.content_hash) {
    m.content_hash = ch;
    m.change_time = now;
    m.searched = 0;
    // The target was chosen for text that has since changed, so a fade out is abandoned. A fade in
    // goes on, because the panel has already moved.
    if (m.state == 1) {
      m.state = 0;
      m.alpha = 1;
      m.search_time = now;
      m.hold = kHoldMs;
    }
  }
  const bool is_busy = busy(), typing = now - winState().g_chrome_input_at < kInputMs;
  if (is_busy || typing) {
    // Activity shows the panel in full at once and keeps pushing change_time forward, so stillness
    // is counted from the end of the activity.
    m.state = 0;
    m.searched = 0;
    m.alpha = 1;
    m.change_time = now;
  } else if (m.state == 2) {
    const uint32_t el = now - m.state_time;
    m.alpha = std::min(1.0f, float(el) / float(kFadeMs));
    if (el >= kFadeMs) m.alpha = 1, m.state = 0;
  } else if (m.state == 1) {
    const uint32_t el = now - m.state_time;
    m.alpha = std::max(0.0f, 1.0f - float(el) / float(kFadeMs));
    if (el >= kFadeMs) {
      // The jump happens at alpha 0, where it cannot be seen.
      m.alpha = 0;
      m.state = 2;
      m.state_time = now;
      m.search_time = now;
      m.hold = kHoldMs;
      m.moves++;
      lookState().g_tab_underlay = m.target_side;
      lookState().g_dock_row = m.target_dock;
      tab_layout();
      // Read back after tab_layout, together with the layout hash, because the layout may settle
      // on other values. If these stayed old, the next frame would take the motion's own move for
      // an outside change and reset the fade in.
      m.side = lookState().g_tab_underlay == 2 ? 2 : 1;
      m.dock = panelState().g_chrome.top_row;
      m.layout_hash = layout_hash(t);
      changed = 1;
    }
  } else if (!m.searched && now - m.change_time >= kStillMs && now - m.search_time >= m.hold) {
    if (chrome_motion_search(t, snap, pinned)) {
      m.state = 1;
      m.state_time = now;
      m.alpha = 1;
    }
  }
  panelDraw().g_chrome_motion_alpha = m.alpha;
  if (is_busy) {
    set_timer6(0);
  } else if (typing) {
    set_timer6(int(kInputMs - (now - winState().g_chrome_input_at)));
  } else if (m.state != 0) {
    set_timer6(16);
  } else if (m.searched) {
    set_timer6(0);
  } else {
    // The next wake-up is the longer of the two remaining waits: 200 ms after a change and 500 ms
    // into a hold of 2000, that is max(250, 1500) = 1500 ms. When both have run out, a 16 ms timer
    // brings the next try.
    const int a = int(std::max<int64_t>(0, int64_t(kStillMs) - int64_t(now - m.change_time)));
    const int b = int(std::max<int64_t>(0, int64_t(m.hold) - int64_t(now - m.search_time)));
    set_timer6(std::max(a, b) > 0 ? std::max(a, b) : 16);
  }
  return changed;
}

}  // namespace term
