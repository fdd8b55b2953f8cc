/*
 * Turns pointer positions into actions on what is drawn over a browser tab: the navigation bar,
 * menu, inspector and edit box. Pixels become grid cells counted from the view's corner, except
 * for the bar, which is measured from the window's. ui_mouse and ui_move test these layers in a
 * fixed order and share most column ranges, so a change of layout has to be made in both. In
 * native view, input can go on to the page itself through wb_native_mouse.
 */
#include <algorithm>

#include "termpanes/browser_ui.h"
#include "termpanes/page.h"

namespace panes {

namespace {

struct Cell {
  int col, row;
};
// Rounds down on both sides of the origin, where plain division would put pixels just left of the
// view into column 0. With cells 8 wide, offsets -1 to -8 give -1, and -9 gives -2. A cell size of
// 0 is taken as 1 to avoid dividing by zero.
Cell grid_cell(const PointerView& v, int x, int y) {
  const int cw = std::max(1, v.cell_w), ch = std::max(1, v.cell_h);
  const int gx = x - v.left, gy = y - v.top;
  return {gx < 0 ? -1 - (-gx - 1) / cw : gx / cw, gy < 0 ? -1 - (-gy - 1) / ch : gy / ch};
}

// The menu's item on the cell's row when the cell lies in columns [from, to) of the menu's
// rows: -2 when it does not, -1 when that row holds no item.
int menu_item_at(const BrowserPage& page, int rows, Cell c, int from, int to) {
  const int P = menu_page_size(rows, page.menu_row);
  // The menu shows the page of items that holds the selected one: with P at 5 and item 7 selected,
  // it starts at item 5. Items begin one row below menu_row, hence the 1 taken off next.
  const int start = page.menu_selected - page.menu_selected % P;
  const int i = c.row - page.menu_row - 1;
  if (c.col < from || c.col >= to || i < 0 || i >= P) return -2;
  return start + i < static_cast<int>(page.menu_items.size()) ? start + i : -1;
}

}  // namespace

// The bar spans the window's full width, so x and y are window pixels here. The pane grid has no
// bar.
bool Browser::nav_contains(const PointerView& v, int x, int y) {
  if (tabs_.pane_grid()) return false;
  const NavGeometry g = nav_geometry(v.window_width, v.cell_w, v.caption_cols);
  return x >= 0 && x < v.window_width && y >= 0 && y < g.rows * std::max(1, v.cell_h);
}

void Browser::nav_hover_at(BrowserPage& page, const PointerView& v, int x, int y) {
  // The bar lies over the panel's top rows: once shown, it keeps the pointer there too, or its
  // right end (Go among it) could never be reached.
  bool shown = nav_contains(v, x, y) && !v.dragging && !native_drag && (!v.on_panel || nav_hover);
  // An address being edited keeps the bar in view even when the pointer is elsewhere, or the text
  // would vanish while it is typed.
  if (page.edit_mode == EDIT_ADDRESS && !tabs_.pane_grid() && !v.dragging) shown = true;
  if (shown == nav_hover) return;
  nav_hover = shown;
  tabs_.repaint();
}

// Returns true when the click was used up here. The first layer that claims it wins, so the order
// of the tests decides which one gets a click where two overlap.
bool Browser::ui_mouse(BrowserPage& page, const PointerView& v, int x, int y) {
  int cols = 0, rows = 0;
  tabs_.grid(page.tab_id, cols, rows);
  const Cell c = grid_cell(v, x, y);
  if (page.menu_kind != MENU_CLOSED && !page.menu_items.empty()) {
    const int item = menu_item_at(page, rows, c, page.menu_col, page.menu_col + page.menu_width);
    // A row without an item gives -1 and leaves the menu open; a click outside closes it and goes
    // no further.
    if (item >= 0) wb_menu_choose(page, item);
    else if (item == -2) wb_menu_close(page);
    tabs_.repaint();
    return true;
  }
  if (page.inspector_open && c.row >= page.view_rows && !nav_contains(v, x, y)) {
    // After the page has changed, the listed nodes belong to older content, so clicks that would
    // ask about them are ignored.
    const bool current = page.inspect_generation == page.generation;
    if (c.row == page.view_rows) {
      if (c.col >= cols - 3) {
        page.inspector_open = false;
        page.layout_dirty = true;
        wb_viewport(page);
      } else if (c.col >= 10) {
        // The header's columns, from the left: 0 to 9 go to the parent, 10 to 17, 18 to 26 and 27
        // onwards pick a tab, and the last three close the inspector.
        page.inspect_tab = c.col >= 27 ? 2 : c.col >= 18 ? 1 : 0;
        page.inspect_scroll = 0;
      } else if (c.col >= 0 && current && !page.inspect_lists[0].empty()) {
        wb_inspect_request(page, page.inspect_parent);
      }
    } else if (current) {
      const std::vector<InspectLine> lines = inspector_shown(page);
      const int line = c.row - page.view_rows - 1 + page.inspect_scroll;
      if (line >= 0 && line < static_cast<int>(lines.size()) && lines[static_cast<size_t>(line)].node)
        wb_inspect_request(page, lines[static_cast<size_t>(line)].node);
    }
    tabs_.repaint();
    return true;
  }
  if (nav_hover && nav_contains(v, x, y)) {
    const NavGeometry g = nav_geometry(v.window_width, v.cell_w, v.caption_cols);
    const int col = x / std::max(1, v.cell_w), row = y / std::max(1, v.cell_h);
    if (row == 0 && col <= 2) wb_go(page, -1);
    else if (row == 0 && col <= 5) browser_command(page, 2);
    else if (row == 0 && col >= g.E - 14 && col <= g.E - 12) tabs_.close_tab(page.tab_id);
    else if (row == 0 && col >= g.E - 11 && col <= g.E - 9) tabs_.open_welcome(page.tab_id);
    else if (row == 0 && col >= g.E - 8 && col <= g.E - 1) browser_command(page, 0);
    else if (row == g.address_row() && col >= g.start - 1 && col <= g.G - 1) {
      if (page.edit_mode == EDIT_ADDRESS) {
        // Column to character: with the text starting at column 12 and scrolled by 5, a click on
        // column 20 puts the cursor at 13, or at the end of a shorter text.
        page.edit_cursor =
            std::min(static_cast<int32_t>(page.edit_text.size()), page.edit_scroll + std::max(0, col - g.start));
        page.edit_all = false;
      } else {
        wb_begin_edit(page, EDIT_ADDRESS, page_address(page));
        tabs_.focus();
      }
    } else if (row == g.address_row() && col >= g.G && col <= g.G + 3) {
      // The same button commits an address being edited and otherwise loads the current one again.
      if (page.edit_mode == EDIT_ADDRESS) wb_commit(page);
      else wb_load(page, page_address(page));
    }
    tabs_.repaint();
    return true;
  }
  if (page.edit_mode == EDIT_FIELD || page.edit_mode == EDIT_AREA) {
    const EditBox& b = page.edit_box;
    if (c.col >= b.col && c.col < b.col + b.width && c.row >= b.row && c.row < b.row + b.height) {
      if (c.row == b.row && c.col >= b.col + b.width - 5) {
        wb_commit(page);
      } else if (c.row > b.row && c.row < b.row + b.height - 1) {
        // The text shown depends on the cursor: at 30 in a box 20 wide it starts at character 14,
        // so a click 4 columns into the box gives 14 + 3 = 17.
        page.edit_cursor = std::min(static_cast<int32_t>(page.edit_text.size()),
                                    std::max(0, page.edit_cursor - b.width + 4) + std::max(0, c.col - b.col - 1));
        page.edit_all = false;
      }
      tabs_.repaint();
      return true;
    }
    // A click outside the box drops the edit without committing it, and is not used up, so the
    // caller can still pass it to the page.
    page.edit_mode = EDIT_NONE;
    tabs_.repaint();
  }
  if (page.edit_mode == EDIT_ADDRESS) {
    page.edit_mode = EDIT_NONE;
    // The edit was holding the bar open, so whether it shows has to be worked out again from the
    // pointer.
    nav_hover_at(page, v, x, y);
    tabs_.repaint();
  }
  return false;
}

// Gives the action number of the cell under the pointer, or 0 for none and while anything else
// lies over the page.
int32_t Browser::hover_link(BrowserPage& page, const PointerView& v, int x, int y) {
  if (v.preview || nav_hover || tabs_.native_view(page.tab_id) || page.menu_kind != MENU_CLOSED ||
      page.edit_mode != EDIT_NONE || v.on_panel)
    return 0;
  int cols = 0, rows = 0;
  tabs_.grid(page.tab_id, cols, rows);
  const Cell c = grid_cell(v, x, y);
  if (c.col < 0 || c.row < 0 || c.col >= cols || c.row >= page.view_rows) return 0;
  const std::vector<int16_t> cells = tabs_.screen_actions(page.tab_id);
  // Cells are stored row by row: in 80 columns, row 2 and column 5 is index 165. The size is
  // checked because the list may not match the grid.
  const size_t at = static_cast<size_t>(c.row) * static_cast<size_t>(cols) + static_cast<size_t>(c.col);
  return at < cells.size() ? cells[at] : 0;
}

// Returns the pointer shape for the position, and moves the menu's selection along with the
// pointer.
int Browser::ui_move(BrowserPage& page, const PointerView& v, int x, int y) {
  int cols = 0, rows = 0;
  tabs_.grid(page.tab_id, cols, rows);
  const Cell c = grid_cell(v, x, y);
  if (page.menu_kind != MENU_CLOSED && !page.menu_items.empty()) {
    // Leaves out the menu's first and last columns, which ui_mouse still counts as part of it.
    const int item = menu_item_at(page, rows, c, page.menu_col + 1, page.menu_col + page.menu_width - 1);
    if (item >= 0 && page.menu_selected != item) {
      page.menu_selected = item;
      tabs_.repaint();
    }
    if (item != -2) return POINTER_ARROW;
  }
  if (nav_hover && nav_contains(v, x, y)) {
    const NavGeometry g = nav_geometry(v.window_width, v.cell_w, v.caption_cols);
    const int col = x / std::max(1, v.cell_w), row = y / std::max(1, v.cell_h);
    if (row == g.address_row() && col >= g.start && col < g.G - 1) return POINTER_IBEAM;
    const bool button = (row == 0 && (col <= 5 || (col >= g.E - 14 && col <= g.E - 12) ||
                                      (col >= g.E - 11 && col <= g.E - 9) || (col >= g.E - 8 && col <= g.E - 1))) ||
                        (row == g.address_row() && col >= g.G && col <= g.G + 3);
    return button ? POINTER_HAND : POINTER_ARROW;
  }
  if (page.edit_mode == EDIT_FIELD || page.edit_mode == EDIT_AREA) {
    const EditBox& b = page.edit_box;
    if (c.col >= b.col && c.col < b.col + b.width && c.row >= b.row && c.row < b.row + b.height) return POINTER_IBEAM;
  }
  if (page.inspector_open && c.row >= page.view_rows) return POINTER_ARROW;
  if (!tabs_.native_view(page.tab_id) && hover_link(page, v, x, y)) return POINTER_HAND;
  return POINTER_ARROW;
}

// An open menu or field edit claims the whole view, since a click anywhere has to be able to end
// it.
bool Browser::ui_contains(const BrowserPage& page, const PointerView& v, int y) {
  if (page.menu_kind != MENU_CLOSED || page.edit_mode == EDIT_FIELD || page.edit_mode == EDIT_AREA) return true;
  return page.inspector_open && y >= v.top + page.view_rows * std::max(1, v.cell_h);
}

bool Browser::ui_scroll(BrowserPage& page, const PointerView& v, int y, int rows) {
  int cols = 0, tab_rows = 0;
  tabs_.grid(page.tab_id, cols, tab_rows);
  if (page.inspector_open && y >= v.top + page.view_rows * std::max(1, v.cell_h)) {
    const std::vector<InspectLine> lines = inspector_shown(page);
    const int count = lines.empty() ? 1 : static_cast<int>(lines.size());
    // One row goes to the header: 40 lines in a tab of 30 rows with 20 for the page leave 9
    // visible, so the scroll stops at 31.
    const int room = std::max(0, count - (tab_rows - page.view_rows - 1));
    page.inspect_scroll = std::clamp(page.inspect_scroll + rows, 0, room);
    tabs_.repaint();
    return true;
  }
  if (page.menu_kind != MENU_CLOSED && !page.menu_items.empty()) {
    // Moving the selection is enough to turn the menu's pages, as menu_item_at works out the page
    // from it.
    page.menu_selected = std::clamp(page.menu_selected + rows, 0, static_cast<int32_t>(page.menu_items.size()) - 1);
    tabs_.repaint();
    return true;
  }
  return false;
}

bool Browser::native_mouse(BrowserPage& page, const PointerView& v, int kind, int button, int x, int y, int clicks) {
  if (tabs_.pane_grid() || !tabs_.native_view(page.tab_id) || v.preview || !page.page_ready) return false;
  // A drag begun on the page keeps going to it over the bar and panel, and so does kind 1; other
  // input there is left to the layers above.
  if (kind != 1 && !native_drag && (v.on_panel || v.in_mini || nav_contains(v, x, y) || ui_contains(page, v, y)))
    return false;
  wb_native_mouse(page, kind, button, x, y, clicks, 0);
  return true;
}

bool Browser::native_wheel(BrowserPage& page, const PointerView& v, int x, int y, int notches) {
  if (tabs_.pane_grid() || !tabs_.native_view(page.tab_id) || v.preview || !page.page_ready || v.on_panel) return false;
  wb_native_mouse(page, 3, -1, x, y, 0, notches);
  return true;
}

void Browser::browser_context(BrowserPage& page, const PointerView& v, int x, int y) {
  int cols = 0, rows = 0;
  tabs_.grid(page.tab_id, cols, rows);
  const Cell c = grid_cell(v, x, y);
  if (c.col < 0 || c.row < 0 || c.col >= cols || c.row >= page.view_rows) return;
  if (tabs_.native_view(page.tab_id)) {
    // In native view no node or link is looked up from the text cells, so both are passed as 0.
    wb_context_at(page, x - v.left, y - v.top, 0, 0);
    return;
  }
  const size_t at = static_cast<size_t>(c.row) * static_cast<size_t>(cols) + static_cast<size_t>(c.col);
  // The node map and the action list are separate and may differ in length, so each is checked on
  // its own.
  const int32_t node = at < page.node_map.size() ? page.node_map[at] : 0;
  const std::vector<int16_t> cells = tabs_.screen_actions(page.tab_id);
  const int32_t link = at < cells.size() ? cells[at] : 0;
  wb_context_at(page, x - v.left, y - v.top, node, link);
}

}  // namespace panes
