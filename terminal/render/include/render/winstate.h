// Window state the drawing reads: kept by the window procedure, read here each frame.
#pragma once

#include <cstdint>

namespace plat {
struct GuiWindow;
}

namespace term {

/// The pointer and the selection.
struct PointerState {
  int g_mouse_x = -1, g_mouse_y = -1;  ///< last pointer position in client pixels (negative: outside)
  int g_sel_on = 0, g_sel_drag = 0, g_sb_drag = 0;
  int64_t g_sel_a_row = 0, g_sel_b_row = 0;  ///< selection ends as absolute lines
  int g_sel_a_col = 0, g_sel_b_col = 0;
};
inline PointerState& pointerState() {
  static PointerState s;
  return s;
}

/// The window's client area in pixels (from g_hwnd when set).
void client_size(int* w, int* h);
/// Whether the window is maximised.
bool window_maximized();

/// The window as the drawing sees it: kept by the window procedure, read each frame.
struct WindowState {
  plat::GuiWindow* g_hwnd = nullptr;   ///< the terminal window; none while drawing off screen
  int g_focused = 1;                   ///< the window has the keyboard focus
  int g_win_active = 1;                ///< the window is the active window
  int g_top_hover = 0;                 ///< the pointer rests on the top line
  int g_nc_hover = 0, g_nc_press = 0;  ///< caption button codes: 8, 9, 20, 0 = none
  int g_vu_mark_on = 0;                ///< the update mark is offered
  uint32_t g_chrome_input_at = 0;      ///< tick of the last key or mouse input (0: none yet)
  /// Client size used when there is no window (tests, off-screen frames).
  int g_client_w = 0, g_client_h = 0;
  /// Maximised state used when there is no window.
  int g_client_maximized = 0;
  /// Set by a top-level terminal window: its text keeps clear of the resize zones along its
  /// edges and of the caption row with the buttons. Off (0) for embedded panes and off-screen
  /// frames, whose text starts at the client area's top-left pixel.
  int g_text_inset = 0;
};
inline WindowState& winState() {
  static WindowState s;
  return s;
}
/// The text's margins in client pixels: one resize zone (5 x g_scale) left, right and below,
/// the caption row (one cell of the window's font) above; all 0 without g_text_inset.
int text_left();
int text_top();
int text_pad();  ///< the right and bottom margin

}  // namespace term
