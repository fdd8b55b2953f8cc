// What the pane grid does with the pointer: switching it, hiding tabs, the hit tests of panes and
// dividers and the presses and drags it takes in grid mode.
#include "ui/grid_actions.h"

#include <algorithm>
#include <cstdlib>

#include "render/display.h"
#include "render/fonts.h"
#include "render/grid.h"
#include "render/motion.h"
#include "render/panel.h"
#include "render/views.h"
#include "render/winstate.h"

namespace term {

namespace {

// Kept at 1 or more because the pointer code divides by the cell size.
int cw() { return std::max(1, font_cell_w(fontState().g_font)); }
int ch() { return std::max(1, font_cell_h(fontState().g_font)); }
// The pixel of a grid column's left edge and of a client row's top.
int col_px(int col) { return text_left() + col * cw(); }
// Counts from the client area's top without text_top(). Row 0 lies above the grid, which is why
// grid rows get 1 added before they come here.
int row_px(int row) { return row * ch(); }

int tabs() { return panelState().g_panel_source ? panelState().g_panel_source->tab_count() : 0; }
uint32_t tab_id(int i) { return panelState().g_panel_source ? panelState().g_panel_source->tab(i, 0).id : 0; }

int active_index() { return panelState().g_panel_source ? panelState().g_panel_source->active_index() : -1; }
// Does nothing for a tab that is already active, so repeated presses or pointer moves over one
// pane don't reach the host again.
void activate(int i) {
  if (gridState().g_grid_host && i >= 0 && i != active_index()) gridState().g_grid_host->activate(i);
}
void repaint() {
  if (gridState().g_grid_host) gridState().g_grid_host->repaint();
}

// A view's placement in the normal frame, kept while the grid is on.
struct SavedPlacement {
  TvRect r;
  int pinned = 0, pin_x = 0, pin_y = 0, pref_w = 0, pref_h = 0;
  PlacementResult current, pending;
};
// One entry per view slot, meaningful only while s_have_saved is set.
SavedPlacement s_saved[kViewSlots];
bool s_have_saved = false;

// The tab index and pane of grid position j, -1 when the id names no tab.
int pane_tab(int j) { return j >= 0 && j < gridState().g_grid_count ? grid_tab_index(gridState().g_grid_ids[j]) : -1; }

}  // namespace

// The grid is measured first, so that the host's refit and tab_layout find the new panes. The
// display and the terminal it was made for are dropped together.
void grid_refit() {
  int cols = 0, rows = 0;
  grid_window_cells(&cols, &rows);
  grid_measure(cols, rows);
  displayState().g_display.reset();
  displayState().g_display_term = nullptr;
  if (gridState().g_grid_host) gridState().g_grid_host->refit();
  tab_layout();
  repaint();
}

// Takes the state being entered: on saves each view's placement, off puts it back. Turning on
// twice in a row would overwrite the saved normal placements with the grid's own.
void mac_grid_transition(bool on) {
  for (int s = 0; s < kViewSlots; s++) {
    TabView& v = viewsState().g_tvs[s];
    SavedPlacement& k = s_saved[s];
    if (on) {
      k = SavedPlacement{v.r, v.pinned, v.pin_x, v.pin_y, v.pref_w, v.pref_h, v.current, v.pending};
    } else if (s_have_saved) {
      v.r = k.r;
      v.pinned = k.pinned;
      v.pin_x = k.pin_x;
      v.pin_y = k.pin_y;
      v.pref_w = k.pref_w;
      v.pref_h = k.pref_h;
      v.current = k.current;
      v.pending = k.pending;
    }
    // Placed afresh by the other frame, without fading from where the last one had it.
    v.placed = 0;
    v.anim_on = 0;
    v.anim_phase = 0;
    v.anim_alpha = 1;
  }
  // Going off also marks the copies as spent, so a second off leaves the placements alone.
  s_have_saved = on;
  if (gridState().g_grid_host) gridState().g_grid_host->arrow_pointer();
}

// Previews, drags and motion are ended first, so no gesture begun in one mode carries on in the
// other. The transition gets the new state while g_pane_grid still holds the old one.
void grid_toggle() {
  chrome_preview_cancel();
  viewsState().g_cutie_focus_id = 0;
  viewsState().g_tv_drag_slot = -1;
  chrome_motion_reset();
  gridState().g_grid_drag_axis = 0;
  gridState().g_grid_mouse_consumed = 0;
  mac_grid_transition(!panelState().g_pane_grid);
  panelState().g_pane_grid = !panelState().g_pane_grid;
  // The first tab is expanded only when none was chosen before; an earlier choice survives
  // switching the grid off and on.
  if (panelState().g_pane_grid && !gridState().g_grid_expand_id && tabs() > 0) gridState().g_grid_expand_id = tab_id(0);
  grid_refit();
}

// Works as a switch: a hidden tab is shown again, a shown one is hidden. With kGridMax tabs
// already hidden, another stays visible.
void grid_hide_tab(int index) {
  if (index < 0 || index >= tabs()) return;
  const uint32_t id = tab_id(index);
  uint32_t* end = gridState().g_grid_hidden + gridState().g_grid_nhidden;
  uint32_t* at = std::find(gridState().g_grid_hidden, end, id);
  if (at != end) {
    std::copy(at + 1, end, at);
    gridState().g_grid_nhidden--;
  } else if (gridState().g_grid_nhidden < kGridMax) {
    gridState().g_grid_hidden[gridState().g_grid_nhidden++] = id;
  }
  // Measured here, ahead of grid_refit, because the choice below reads g_grid_ids and must not
  // find the tab just hidden in it.
  int cols = 0, rows = 0;
  grid_window_cells(&cols, &rows);
  grid_measure(cols, rows);
  // The active tab must not stay out of sight, so the first pane's tab takes over. If no pane is
  // left, the active tab stays as it is.
  if (grid_tab_hidden(id) && index == active_index() && gridState().g_grid_count > 0) {
    int first = grid_tab_index(gridState().g_grid_ids[0]);
    if (first >= 0 && gridState().g_grid_host) gridState().g_grid_host->activate(first);
  }
  grid_refit();
}

// Gives the tab index, not the pane's position, and counts the title row as part of the pane.
// Right and bottom edges are excluded, so neighbours never claim the same pixel.
int grid_pane_at(int x, int y) {
  if (!panelState().g_pane_grid) return -1;
  for (int j = 0; j < gridState().g_grid_count && j < gridState().g_grid.count; j++) {
    const PaneRect& p = gridState().g_grid.panes[j];
    if (x >= col_px(gridState().g_grid_left + p.x) && x < col_px(gridState().g_grid_left + p.x + p.w) &&
        y >= row_px(1 + p.y) && y < row_px(1 + p.y + p.h))
      return pane_tab(j);
  }
  return -1;
}

// Returns 2 for a row divider, 1 for a column divider and 0 for none, when *boundary is left
// untouched. Rows are tried first and so win where the two cross.
int grid_divider_at(int x, int y, int* boundary) {
  if (!panelState().g_pane_grid) return 0;
  const PaneGrid& g = gridState().g_grid;
  if (x < col_px(gridState().g_grid_left) || x > col_px(gridState().g_grid_left + g.width) || y < row_px(1) ||
      y > row_px(g.height + 1))
    return 0;
  for (int i = 1; i < g.rows; i++) {
    // The zone is 4 pixels to each side: with 24-pixel cells, an edge at grid row 20 lies at y 504
    // and answers from 500 to 508.
    if (std::abs(y - row_px(g.row_edges[i] + 1)) <= 4) {
      *boundary = i;
      return 2;
    }
  }
  if (g.columns < 2) return 0;
  for (int i = 1; i < g.columns; i++) {
    // Inside the first pane's span the edges exist only below the first row.
    if (i <= g.free_cells && y < row_px(g.row_edges[1] + 1)) continue;
    if (std::abs(x - col_px(gridState().g_grid_left + g.col_edges[i])) <= 4) {
      *boundary = i;
      return 1;
    }
  }
  return 0;
}

// Tries the utility row, then dividers, then panes. Returns 1 when the press is used up; 0 leaves
// it to the caller, even if a pane was activated on the way.
int mac_grid_down(int x, int y) {
  if (!panelState().g_pane_grid) return 0;
  const int c = (x - text_left()) / cw(), r = y / ch();
  if (gridState().g_grid_utility_row >= 0 && r == gridState().g_grid_utility_row) {
    // Column offsets of the four choices, each six cells wide. A choice answers only if its mask
    // bit is set: mask 9 offers the first and the last.
    static const int kCols[4] = {0, 8, 16, 22};
    for (int b = 0; b < 4; b++) {
      const int at = gridState().g_grid_utility_x + kCols[b];
      if ((gridState().g_grid_utility_mask & (1 << b)) && c >= at && c < at + 6) {
        gridState().g_grid_utility_choice = b;
        gridState().g_grid_mouse_consumed = 1;
        repaint();
        return 1;
      }
    }
  }
  int edge = 0;
  // Dividers come before panes because their zones reach into the panes on both sides, title rows
  // included.
  if (int axis = grid_divider_at(x, y, &edge)) {
    gridState().g_grid_drag_axis = axis;
    gridState().g_grid_drag_boundary = edge;
    pointerState().g_sel_drag = 0;
    // Remembers how far from the edge the press was, so the divider doesn't jump to the pointer
    // when the drag starts.
    gridState().g_grid_drag_grab = axis == 1 ? x - col_px(gridState().g_grid_left + gridState().g_grid.col_edges[edge])
                                             : y - row_px(gridState().g_grid.row_edges[edge] + 1);
    gridState().g_grid_mouse_consumed = 1;
    return 1;
  }
  for (int j = 0; j < gridState().g_grid_count && j < gridState().g_grid.count; j++) {
    const PaneRect& p = gridState().g_grid.panes[j];
    const int sx = gridState().g_grid_left + p.x, w = p.w;
    if (c < sx || c >= sx + w || r < 1 + p.y || r >= 1 + p.y + p.h) continue;
    const int t = pane_tab(j);
    if (t < 0) return 0;
    if (r == 1 + p.y) {
      // Controls are placed from the pane's right end. In a pane 40 cells wide, 35 to 39 show the
      // tab alone, 29 to 32 hide it and 21 to 26 expand it; the rest just activates it. Panes
      // under 14 cells have no hide control, and those under 24 no expand control.
      const int k = c - sx;
      gridState().g_grid_mouse_consumed = 1;
      if (k >= w - 5) {
        activate(t);
        grid_toggle();
      } else if (w >= 14 && k >= w - 11 && k < w - 7) {
        grid_hide_tab(t);
      } else if (gridState().g_grid.free_cells > 0 && w > 23 && k >= w - 19 && k < w - 13) {
        activate(t);
        gridState().g_grid_expand_id = tab_id(t);
        grid_refit();
      } else {
        activate(t);
        repaint();
      }
      return 1;
    }
    activate(t);
    if (gridState().g_grid_host && gridState().g_grid_host->browser(t)) {
      gridState().g_grid_mouse_consumed = 1;
      // The cell is relative to the pane's content: client row 2 is content row 0 for a pane at
      // the grid's top, below the row above the grid and the title row.
      gridState().g_grid_host->browser_click(t, c - sx, r - 2 - p.y);
      return 1;
    }
    return 0;
  }
  return 0;
}

void mac_grid_drag(int x, int y) {
  PaneGrid& g = gridState().g_grid;
  const int a = gridState().g_grid_drag_axis, i = gridState().g_grid_drag_boundary;
  const int count = a == 1 ? g.columns : g.rows;
  const int total = a == 1 ? g.width : g.height;
  // Only inner boundaries move, since the clamp below reads the edge on either side.
  if ((a == 1 || a == 2) && i > 0 && i < count && total > 0) {
    const int cell = a == 1 ? cw() : ch();
    // The least size is 10 columns or 4 rows, but never more than an even share, so the minimums
    // together still fit the total.
    const int m = std::min(a == 1 ? 10 : 4, total / count);
    const int* edges = a == 1 ? g.col_edges : g.row_edges;
    // Pixels from the grid's origin: columns count from the text's left edge.
    const int pointer = a == 1 ? x - text_left() : y;
    // Rounds to the nearest cell after taking off the grab offset. With 12-pixel cells, no text or
    // grid offset and a grab of 2, x 302 gives (302 + 6 - 2) / 12 = 25.
    int p = (pointer + cell / 2 - gridState().g_grid_drag_grab) / cell - (a == 1 ? gridState().g_grid_left : 1);
    p = std::clamp(p, edges[i - 1] + m, edges[i + 1] - m);
    uint32_t* frac = a == 1 ? g.col_frac : g.row_frac;
    // A fraction of 65536, rounded up so that scaling back and truncating gives p again: 25 of 120
    // is stored as 13654, which yields 25, where 13653 would yield 24. The 64-bit product keeps a
    // large p from overflowing.
    frac[i] = uint32_t((int64_t(p) * 65536 + total - 1) / total);
    // Kept with the strip count they belong to, so the dragged places can return when the grid has
    // that many columns or rows again.
    if (a == 1) {
      std::copy(frac, frac + count + 1, g.saved_col_frac);
      g.saved_cols = count;
    } else {
      std::copy(frac, frac + count + 1, g.saved_row_frac);
      g.saved_rows = count;
    }
    tq_grid_build(g.count, g.width, g.height);
  }
  grid_refit();
}

void mac_grid_point(int x, int y) {
  const int t = grid_pane_at(x, y);
  if (t >= 0) activate(t);
}

void grid_expand_next() {
  if (!panelState().g_pane_grid || gridState().g_grid.free_cells <= 0 || gridState().g_grid_count <= 0) return;
  const int n = tabs(), first = grid_tab_index(gridState().g_grid_ids[0]);
  if (first < 0) return;
  // Starts after the first pane's tab and wraps round: with five tabs and tab 3 first, it tries 4,
  // 0, 1 and 2. If all of those are hidden, the choice stays.
  for (int k = 1; k < n; k++) {
    const int i = (first + k) % n;
    if (!grid_tab_hidden(tab_id(i))) {
      gridState().g_grid_expand_id = tab_id(i);
      break;
    }
  }
  grid_refit();
}

// Gives the size and top-left pixel of the pane's content, without its title row: a pane at grid
// row 0 with height 39 has 38 rows starting at client row 2. On 0 the outputs are untouched.
int grid_pane_of(uint32_t id, int* cols, int* rows, int* px, int* py) {
  if (!panelState().g_pane_grid) return 0;
  for (int j = 0; j < gridState().g_grid_count && j < gridState().g_grid.count; j++) {
    if (gridState().g_grid_ids[j] != id) continue;
    const PaneRect& p = gridState().g_grid.panes[j];
    // A pane of one row has room for its title only.
    if (p.w < 1 || p.h < 2) return 0;
    *cols = p.w;
    *rows = p.h - 1;
    *px = col_px(gridState().g_grid_left + p.x);
    *py = row_px(p.y + 2);
    return 1;
  }
  return 0;
}

}  // namespace term
