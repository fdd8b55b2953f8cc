#include "render/winstate.h"

#include <algorithm>

#include "platgui/window.h"
#include "render/fonts.h"

namespace term {

plat::GuiWindow* g_hwnd = nullptr;
int g_focused = 1;
int g_win_active = 1;
int g_mouse_x = -1, g_mouse_y = -1;
int g_sel_on = 0, g_sel_drag = 0, g_sb_drag = 0;
int64_t g_sel_a_row = 0, g_sel_b_row = 0;
int g_sel_a_col = 0, g_sel_b_col = 0;
int g_top_hover = 0;
int g_nc_hover = 0, g_nc_press = 0;
int g_vu_mark_on = 0;
uint32_t g_chrome_input_at = 0;
int g_client_w = 0, g_client_h = 0;
int g_client_maximized = 0;

void client_size(int* w, int* h) {
  if (g_hwnd) {
    plat::guiClientSize(g_hwnd, w, h);
    return;
  }
  *w = g_client_w;
  *h = g_client_h;
}

bool window_maximized() { return g_hwnd ? plat::guiMaximized(g_hwnd) : g_client_maximized != 0; }

int g_text_inset = 0;

// One resize zone of the caption's hit test.
int text_pad() { return g_text_inset ? 5 * g_scale : 0; }
int text_left() { return text_pad(); }
int text_top() { return g_text_inset ? std::max(font_cell_h(g_font), text_pad()) : 0; }

}  // namespace term
