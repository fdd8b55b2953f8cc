// What the pointer does with a tab view: moving it by its title row or resizing it by its lower
// right corner, in whole cells. The press and drag state is the views' (render/cuties.h).
#pragma once

namespace term {

/// 1 when a press starts moving or resizing a view.
int mac_tv_drag_begin(int x, int y);
void mac_tv_drag_move(int x, int y);
void mac_tv_drag_end();

}  // namespace term
