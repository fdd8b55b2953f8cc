/*
 * Draws the window buttons, and an optional mark to their left, at the right end of the top text
 * row, and tells which button a point is on. Drawing and hit testing each spell out the same
 * 46-unit button width, so a change to one must be made in the other. The codes 8, 9 and 20 link
 * them: caption_hit returns them, and the hover and press state is compared with them.
 */
#include "render/caption.h"

#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/quads.h"
#include "render/winstate.h"

namespace term {

void render_caption_buttons(int width) {
  if (fontState().g_embed) return;
  const float u = float(fontState().g_scale);
  const float W = float(width);
  const int H = font_cell_h(fontState().g_font);
  const float M = float(H / 2);
  // Fills one art pixel, a square of `u` screen pixels, with `i` counted from `left` and `j` from
  // the middle of the row. At scale 2, i = 18 covers 36 to 38.
  auto px = [&](float left, int i, int j, int rgb) {
    fill_rect(left + float(i) * u, M + float(j) * u, left + float(i + 1) * u, M + float(j + 1) * u, rgb, 1.0f);
  };
  if (winState().g_vu_mark_on) {
    int cw = 0, ch = 0;
    client_size(&cw, &ch);
    float right = float(cw) - 138 * u, L = float(cw) - 172 * u;
    fill_rect(L, 0, right, float(H), int(lookState().g_look.panel), 0.62f);
    for (int j = -4; j <= 4; j++) px(L, 8, j, int(lookState().g_look.faint));
    // The two strokes step down and outward from the top of the shaft, making an arrow that points
    // up.
    for (int k = 1; k <= 3; k++) {
      px(L, 8 - k, -4 + k, int(lookState().g_look.faint));
      px(L, 8 + k, -4 + k, int(lookState().g_look.faint));
    }
    // Both strokes of this 7x7 cross pass through column 25, so its middle pixel is drawn twice.
    for (int k = 0; k <= 6; k++) {
      px(L, 22 + k, -3 + k, int(lookState().g_look.outline));
      px(L, 28 - k, -3 + k, int(lookState().g_look.outline));
    }
  }
  const bool neutral = lookState().g_shown == &SCHEMES[0];
  const int codes[3] = {8, 9, 20};
  for (int k = 0; k < 3; k++) {
    const int c = codes[k];
    const float B = W - float(3 - k) * 46 * u;
    fill_rect(B, 0, B + 46 * u, float(H), int(lookState().g_look.panel), 0.62f);
    bool hover = winState().g_nc_hover == c, pressed = winState().g_nc_press == c;
    int art = winState().g_win_active ? int(lookState().g_look.foreground)
              : neutral               ? 0x7A7A7A
                                      : int(lookState().g_look.faint);
    if (hover) {
      // The pressed colour needs the pointer over the button; a press whose pointer has moved off
      // looks like no press.
      int field;
      if (c == 20) {
        field = pressed ? 0x94241A : 0xC42B1C;
        art = 0xFFFFFF;
      } else if (neutral) {
        field = pressed ? 0x262626 : 0x2D2D2D;
      } else {
        field = int(pressed ? lookState().g_look.panel : lookState().g_look.panel_raised);
      }
      fill_rect(B, 0, B + 46 * u, float(H), field, 1.0f);
    }
    if (c == 8) {
      for (int i = 18; i <= 27; i++) px(B, i, 0, art);
    } else if (c == 9) {
      if (!window_maximized()) {
        for (int i = 18; i <= 27; i++)
          for (int j = -5; j <= 4; j++)
            if (i == 18 || i == 27 || j == -5 || j == 4) px(B, i, j, art);
      } else {
        for (int i = 18; i <= 25; i++)
          for (int j = -3; j <= 4; j++)
            if (i == 18 || i == 25 || j == -3 || j == 4) px(B, i, j, art);
        // Of the rear box only the top and right edges are drawn, as the front box covers the
        // rest.
        for (int i = 20; i <= 27; i++) px(B, i, -5, art);
        for (int j = -4; j <= 2; j++) px(B, 27, j, art);
      }
    } else {
      for (int k2 = 0; k2 <= 9; k2++) {
        px(B, 18 + k2, -5 + k2, art);
        px(B, 27 - k2, -5 + k2, art);
      }
    }
  }
}

// Tests from the right edge inward, so each comparison needs only a left bound. At width 800 and
// scale 1, 754 to 799 gives 20, 708 to 753 gives 9 and 662 to 707 gives 8.
int caption_hit(int x, int y) {
  if (fontState().g_embed || x < 0 || y < 0 || y >= font_cell_h(fontState().g_font)) return 0;
  int w = 0, h = 0;
  client_size(&w, &h);
  const int s = fontState().g_scale;
  if (x >= w) return 0;
  if (x >= w - 46 * s) return 20;
  if (x >= w - 92 * s) return 9;
  if (x >= w - 138 * s) return 8;
  return 0;
}

int in_top_line(int x, int y) {
  if (fontState().g_embed || x < 0 || y < 0 || y >= font_cell_h(fontState().g_font)) return 0;
  const int x0 = panel_x0();
  return x < x0 || x >= x0 + 28 * panel_cell_w() ? 1 : 0;
}

}  // namespace term
