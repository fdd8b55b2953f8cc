// Window state the drawing reads: kept by the window procedure, read here each frame.
#pragma once

#include <cstdint>

namespace plat {
struct GuiWindow;
}

namespace term {

extern plat::GuiWindow* g_hwnd;   ///< the terminal window; none while drawing off screen
extern int g_focused;             ///< the window has the keyboard focus
extern int g_win_active;          ///< the window is the active window
extern int g_mouse_x, g_mouse_y;  ///< last pointer position in client pixels (negative: outside)
extern int g_sel_on, g_sel_drag, g_sb_drag;
extern int64_t g_sel_a_row, g_sel_b_row;  ///< selection ends as absolute lines
extern int g_sel_a_col, g_sel_b_col;
extern int g_top_hover;             ///< the pointer rests on the top line
extern int g_nc_hover, g_nc_press;  ///< caption button codes: 8, 9, 20, 0 = none
extern int g_vu_mark_on;            ///< the update mark is offered
extern uint32_t g_chrome_input_at;  ///< tick of the last key or mouse input (0: none yet)

/// Client size used when there is no window (tests, off-screen frames).
extern int g_client_w, g_client_h;
/// Maximised state used when there is no window.
extern int g_client_maximized;

/// The window's client area in pixels (from g_hwnd when set).
void client_size(int* w, int* h);
/// Whether the window is maximised.
bool window_maximized();

/// Set by a top-level terminal window: its text keeps clear of the resize zones along its
/// edges and of the caption row with the buttons. Off (0) for embedded panes and off-screen
/// frames, whose text starts at the client area's top-left pixel.
extern int g_text_inset;
/// The text's margins in client pixels: one resize zone (5 x g_scale) left, right and below,
/// the caption row (one cell of the window's font) above; all 0 without g_text_inset.
int text_left();
int text_top();
int text_pad();  ///< the right and bottom margin

}  // namespace term
