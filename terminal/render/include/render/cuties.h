// The tab views under the pointer: which mini view a pixel lies in and the state of a press on
// a view. Moving or resizing a view is ui/view_actions.h; typing into a mini view and the
// clicks it passes to its tab's program are the window's (they write to tabs).
#pragma once

#include <cstdint>

#include "render/views.h"

namespace term {

// g_cutie_focus_id and g_tv_drag_slot are the views' (views.h).
/// A press on a tab view: the report owed and the view's drag.
struct CutieMouse {
  int g_cutie_mouse_consumed = 0;  ///< the press was a view's: moves and the release come back
  uint32_t g_cutie_mouse_id = 0;   ///< the tab owed a release report, 0 for none
  int g_cutie_mouse_col = 0, g_cutie_mouse_row = 0, g_cutie_mouse_mods = 0;
  int g_tv_drag_mode = 0;  ///< 0 move, 1 resize
  TvRect g_tv_drag_origin{};
  int g_tv_drag_x = 0, g_tv_drag_y = 0;
};
inline CutieMouse& cutieMouse() {
  static CutieMouse s;
  return s;
}

/// The view's cell under a client pixel (column and row from the view's top left), false
/// when the pixel lies outside the placed view.
bool tv_cell_at(int slot, int x, int y, int* col, int* row);
/// The mini view slot (2-5) holding the pixel, -1 for none.
int cutie_at(int x, int y);
/// The mini view slot (2-5) showing a tab, -1 for none.
inline int cutie_slot_for(uint32_t tab_id) { return chrome_tv_slot_of(tab_id); }

}  // namespace term
