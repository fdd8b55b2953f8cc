// What the pane grid does with the pointer and the panel's controls: switching it on and off,
// hiding and expanding tabs, the hit tests of panes and dividers and the presses and drags it
// takes in grid mode. The layout they change is render/grid.h's.
#pragma once

#include <cstdint>

namespace term {

/// Re-measures, refits the tabs, lays the panel out again and repaints.
void grid_refit();
void grid_toggle();
/// The views' placements in the normal frame are kept while the grid is on (it shows them in
/// its rail) and put back when it goes off; either way their move animation starts over and
/// the pointer is the arrow.
void mac_grid_transition(bool on);
/// Hides the tab from the grid or shows it again.
void grid_hide_tab(int index);
/// The tab index whose pane holds the pixel, -1 for none or with the grid off.
int grid_pane_at(int x, int y);
/// 1 a column divider, 2 a row divider (with the edge's index), 0 none.
int grid_divider_at(int x, int y, int* boundary);
/// A left press in grid mode: 1 when the grid took it.
int mac_grid_down(int x, int y);
/// A move or the release during a divider drag.
void mac_grid_drag(int x, int y);
/// Makes the tab under the pointer active.
void mac_grid_point(int x, int y);
/// Chooses the next tab to fill the free cells (the panel's expand control).
void grid_expand_next();

/// The pane of a tab: its text's size (columns, rows below the title) and its text's top-left
/// pixel. 0 when the tab has no pane.
int grid_pane_of(uint32_t id, int* cols, int* rows, int* px, int* py);

}  // namespace term
