// The pane grid's layout: the shown tabs, the rail and the panes for the window's size.
#include "render/grid.h"

#include <algorithm>
#include <vector>

#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/winstate.h"

namespace term {

namespace {

// Turns the window's pixel size into a grid of cells and gives each shown tab a rectangle in it.
// grid_measure drops ids of closed tabs from the hidden list, sizes the rail and hands the
// remaining cells to tq_grid_build, which picks columns and rows and fills the pane rectangles. It
// then writes the tab ids in pane order, so g_grid_ids[k] belongs to g_grid.panes[k]. The results
// stay in gridState() for the drawing code.
int cw() { return std::max(1, font_cell_w(fontState().g_font)); }
int ch() { return std::max(1, font_cell_h(fontState().g_font)); }

int tabs() { return panelState().g_panel_source ? panelState().g_panel_source->tab_count() : 0; }
uint32_t tab_id(int i) { return panelState().g_panel_source ? panelState().g_panel_source->tab(i, 0).id : 0; }

int ceil_div(int a, int b) { return (a + b - 1) / b; }

void even_split(uint32_t* frac, int n) {
  // Rounded up so that edges_of, which rounds down, lands on exact cells: a third is 21846, and 30
  // * 21846 / 65536 gives 10 where 21845 would give 9.
  for (int i = 0; i <= n; i++) frac[i] = uint32_t((int64_t(i) * 65536 + n - 1) / n);
}

// Edges from fractions, each part at least `m` cells.
void edges_of(const uint32_t* frac, int n, int total, int m, int* edges) {
  edges[0] = 0;
  edges[n] = total;
  for (int i = 1; i < n; i++) {
    int e = int(int64_t(total) * frac[i] / 65536);
    e = std::max(e, edges[i - 1] + m);
    // The upper limit comes last and keeps m cells for each part still to come; it agrees with the
    // lower one as long as n * m <= total.
    e = std::min(e, total - (n - i) * m);
    edges[i] = e;
  }
}

}  // namespace

int grid_tab_index(uint32_t id) {
  for (int i = 0; i < tabs(); i++)
    if (tab_id(i) == id) return i;
  return -1;
}

bool grid_tab_hidden(uint32_t id) {
  return std::find(gridState().g_grid_hidden, gridState().g_grid_hidden + gridState().g_grid_nhidden, id) !=
         gridState().g_grid_hidden + gridState().g_grid_nhidden;
}

void tq_grid_build(int count, int width, int height) {
  PaneGrid& g = gridState().g_grid;
  const int c = std::clamp(count, 0, kGridMax);
  width = std::max(width, 1);
  height = std::max(height, 1);
  int d = c;
  if (c >= 4) {
    // The smallest square that holds c panes: 5 panes start from 3 columns.
    d = 1;
    while (d * d < c) d++;
  }
  if (c == 0) d = 1;
  int n = std::min(d, std::max(width / 10, 1));
  // Panes stay about 10 cells wide, yet rows of at least 2 are preferred while columns stay
  // wider than 5 cells.
  while (n < c && ceil_div(c, n) > height / 2 && width / (n + 1) > 5) n++;
  const int rows = std::max(c > 0 ? ceil_div(c, n) : 1, 1);
  // An unchanged column count keeps its fractions, so resizing the window preserves the split.
  if (n != g.columns) {
    if (g.saved_cols == n) std::copy(g.saved_col_frac, g.saved_col_frac + n + 1, g.col_frac);
    else even_split(g.col_frac, n);
  }
  if (rows != g.rows) {
    if (g.saved_rows == rows) std::copy(g.saved_row_frac, g.saved_row_frac + rows + 1, g.row_frac);
    else even_split(g.row_frac, rows);
  }
  g.columns = n;
  g.rows = rows;
  g.count = c;
  g.width = width;
  g.height = height;
  g.free_cells = c > 0 ? n * rows - c : 0;
  // Dividing by n caps the minimum so that n * m fits the width; rows do the same.
  edges_of(g.col_frac, n, width, std::min(width / n, 10), g.col_edges);
  edges_of(g.row_frac, rows, height, std::min(height / rows, 4), g.row_edges);
  for (int k = 0; k < c; k++) {
    // Pane 0 absorbs the free cells and the others shift past them: 5 panes in 3 x 2 leave one
    // free, so pane 0 spans two columns and pane 1 starts at cell 2.
    int cell = k == 0 ? 0 : k + g.free_cells;
    int col = cell % n, row = cell / n;
    int span = k == 0 ? g.free_cells + 1 : 1;
    PaneRect& p = g.panes[k];
    p.x = g.col_edges[col];
    p.y = g.row_edges[row];
    p.w = g.col_edges[std::min(col + span, n)] - p.x;
    p.h = g.row_edges[row + 1] - p.y;
  }
}

void grid_window_cells(int* cols, int* rows) {
  int w = 0, h = 0;
  client_size(&w, &h);
  *cols = std::max(w - text_left() - text_pad(), 0) / cw();
  *rows = std::max(h, 0) / ch();
}

void grid_measure(int cols, int rows) {
  if (!panelState().g_pane_grid) return;
  int keep = 0;
  for (int i = 0; i < gridState().g_grid_nhidden; i++)
    if (grid_tab_index(gridState().g_grid_hidden[i]) >= 0)
      gridState().g_grid_hidden[keep++] = gridState().g_grid_hidden[i];
  gridState().g_grid_nhidden = keep;
  std::vector<uint32_t> shown;
  for (int i = 0; i < tabs(); i++)
    if (!grid_tab_hidden(tab_id(i))) shown.push_back(tab_id(i));
  if (shown.size() > size_t(kGridMax)) shown.resize(size_t(kGridMax));
  gridState().g_grid_rail = cols > 37 ? 28 : std::max(cols / 3, 1);
  gridState().g_grid_left = lookState().g_tab_underlay == 2 ? gridState().g_grid_rail : 0;
  // One row is held back for the bar above the panes.
  tq_grid_build(int(shown.size()), cols - gridState().g_grid_rail, rows < 3 ? 1 : rows - 1);
  gridState().g_grid_count = int(shown.size());
  int j = 0;
  const bool expand = gridState().g_grid.free_cells > 0 &&
                      std::find(shown.begin(), shown.end(), gridState().g_grid_expand_id) != shown.end();
  // The expanded tab must come first because pane 0 is the wide one; the others keep tab order.
  if (expand) gridState().g_grid_ids[j++] = gridState().g_grid_expand_id;
  for (uint32_t id : shown)
    if (!(expand && id == gridState().g_grid_expand_id)) gridState().g_grid_ids[j++] = id;
}

}  // namespace term
