// The tab views under the pointer: which mini view a pixel lies in, the zones of a view's
// rows, and moving or resizing a view by its title row or its lower right corner in whole
// cells. Typing into a mini view and the clicks it passes to its tab's program are the
// window's (they write to tabs).
#pragma once

#include <cstdint>

#include "render/views.h"

namespace term {

// g_cutie_focus_id and g_tv_drag_slot are the views' (views.h).
extern int g_cutie_mouse_consumed;  ///< the press was a view's: moves and the release come back
extern uint32_t g_cutie_mouse_id;   ///< the tab owed a release report, 0 for none
extern int g_cutie_mouse_col, g_cutie_mouse_row, g_cutie_mouse_mods;
extern int g_tv_drag_mode;  ///< 0 move, 1 resize
extern TvRect g_tv_drag_origin;
extern int g_tv_drag_x, g_tv_drag_y;

/// The view's cell under a client pixel (column and row from the view's top left), false
/// when the pixel lies outside the placed view.
bool tv_cell_at(int slot, int x, int y, int* col, int* row);
/// The mini view slot (2-5) holding the pixel, -1 for none.
int cutie_at(int x, int y);
/// The mini view slot (2-5) showing a tab, -1 for none.
inline int cutie_slot_for(uint32_t tab_id) { return chrome_tv_slot_of(tab_id); }

/// 1 when a press starts moving or resizing a view.
int mac_tv_drag_begin(int x, int y);
void mac_tv_drag_move(int x, int y);
void mac_tv_drag_end();

}  // namespace term
