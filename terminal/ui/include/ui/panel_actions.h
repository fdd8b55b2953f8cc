// What the side panel does under the pointer besides its clicks: dragging it by its move
// handle to another row or side, previewing the tab whose row the pointer rests on, and
// keeping the computer awake from the header's control. The drag and preview state they keep
// is the panel's (render/panel.h: g_panel_dragging, panelActs()).
#pragma once

namespace term {

// g_caf_on and g_caf_began are the views' (views.h): the keep-awake card shows them.

/// 1 when a press starts a panel drag (the press is taken).
int chrome_drag_begin(int x, int y);
void chrome_drag_move(int x, int y);
/// Ends a drag: the place is saved and the other windows told.
void chrome_drag_end();

/// Lets the preview follow a pointer move.
void chrome_preview_pointer(int x, int y);

/// Switches keep-awake on (its card opens) or off (its card closes).
void caf_toggle();

}  // namespace term
