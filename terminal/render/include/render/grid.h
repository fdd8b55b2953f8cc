// The pane grid: several tabs of the window tiled in columns and rows, each in a pane with a
// title row, while the side panel stands in a rail at the left or right edge. This header holds
// the layout with its limits and the grid frame that `render` draws instead of the terminal
// frame; what the pointer does in grid mode is ui/grid_actions.h. Positions
// are in cells of the window's face (g_font); the grid's origin is column `g_grid_left` of the
// text, row 1 of the client area (row 0 is the caption row).
#pragma once

#include <cstdint>

struct Term;

namespace term {

struct PaneRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

inline constexpr int kGridMax = 64;

struct PaneGrid {
  int count = 0;       ///< panes laid out, 0 to 64
  int columns = 0;     ///< grid columns
  int rows = 0;        ///< grid rows, at least 1
  int free_cells = 0;  ///< columns x rows - count: the first pane spans them
  int width = 0, height = 0;
  int col_edges[kGridMax + 1] = {};
  int row_edges[kGridMax + 1] = {};
  uint32_t col_frac[kGridMax + 1] = {};  ///< 16.16 fractions of the width
  uint32_t row_frac[kGridMax + 1] = {};
  uint32_t saved_col_frac[kGridMax + 1] = {};  ///< as a column drag left them
  int saved_cols = 0;                          ///< the column count they were made for
  uint32_t saved_row_frac[kGridMax + 1] = {};
  int saved_rows = 0;
  PaneRect panes[kGridMax];
};

// g_pane_grid (panel.h) is the grid mode.

/// What the grid needs of the window's tabs beyond the panel's list (`g_panel_source`).
class GridHost {
 public:
  virtual ~GridHost() = default;
  /// Tab i's terminal, null when none.
  virtual Term* term(int index) = 0;
  /// Tab i keeps its old size until its program answers a resize.
  virtual bool resize_held(int index) = 0;
  /// A browser tab (its panes have no terminal text).
  virtual bool browser(int index) = 0;
  virtual void activate(int index) = 0;
  /// A press on cell (col, row) of a browser tab's pane body.
  virtual void browser_click(int /*index*/, int /*col*/, int /*row*/) {}
  /// Fits every tab to its pane (or to the window with the grid off), ends selection and
  /// scroll-bar drags and the selection, and repaints.
  virtual void refit() = 0;
  virtual void repaint() = 0;
  /// Shows the arrow pointer (the grid switching ends any drag that showed another).
  virtual void arrow_pointer() {}
};
/// The pane grid: its layout, shown and hidden tabs, rail, drag and host.
struct GridState {
  PaneGrid g_grid{};
  int g_grid_count = 0;                ///< panes shown
  uint32_t g_grid_ids[kGridMax] = {};  ///< the shown tabs' ids, in pane order
  uint32_t g_grid_hidden[kGridMax] = {};
  int g_grid_nhidden = 0;
  uint32_t g_grid_expand_id = 0;  ///< the tab that fills the free cells
  int g_grid_rail = 28;           ///< the rail's width in columns
  int g_grid_left = 0;            ///< the grid's first column (the rail's width on the left)
  int g_grid_drag_axis = 0;       ///< 0 none, 1 a column divider, 2 a row divider
  int g_grid_drag_boundary = 0;
  int g_grid_drag_grab = 0;       ///< pixels between the pointer and the edge at the press
  int g_grid_mouse_consumed = 0;  ///< the press was the grid's: moves and the release come here
  int g_grid_utility_row = -1;    ///< window row of the rail's utility row, -1 for none
  int g_grid_utility_x = 0;       ///< the rail's first column
  int g_grid_utility_mask = 0;    ///< 1 Settings card, 2 music, 4 camera, 8 keep-awake card
  int g_grid_utility_choice = 0;  ///< 0 to 3: which of them the rail shows
  /// The window's; none: the grid only lays out.
  GridHost* g_grid_host = nullptr;
};
inline GridState& gridState() {
  static GridState s;
  return s;
}

/// Lays the grid out for `count` panes in width x height cells.
void tq_grid_build(int count, int width, int height);
/// Chooses the shown tabs and the rail for a window of cols x rows cells, then lays out;
/// nothing while the grid is off.
void grid_measure(int cols, int rows);
/// The window's size in cells of the window's face as the grid counts it.
void grid_window_cells(int* cols, int* rows);
/// The index of the tab with the id, -1 when none; whether the tab is hidden from the grid.
int grid_tab_index(uint32_t id);
bool grid_tab_hidden(uint32_t id);

/// The grid frame: panes, rail, panel, utility row, caption.
void render_grid_frame(int W, int H);

}  // namespace term
