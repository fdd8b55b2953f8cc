/*
 * Window size and maximized state come from the live window while g_hwnd is set and from the
 * stored g_client_ fields otherwise. The text offsets are zero unless g_text_inset is set.
 */
#include "render/winstate.h"

#include <algorithm>

#include "platgui/window.h"
#include "render/fonts.h"

namespace term {

void client_size(int* w, int* h) {
  if (winState().g_hwnd) {
    plat::guiClientSize(winState().g_hwnd, w, h);
    return;
  }
  *w = winState().g_client_w;
  *h = winState().g_client_h;
}

bool window_maximized() {
  return winState().g_hwnd ? plat::guiMaximized(winState().g_hwnd) : winState().g_client_maximized != 0;
}

// One resize zone of the caption's hit test.
int text_pad() { return winState().g_text_inset ? 5 * fontState().g_scale : 0; }
int text_left() { return text_pad(); }
int text_top() { return winState().g_text_inset ? std::max(font_cell_h(fontState().g_font), text_pad()) : 0; }

}  // namespace term
