// What the media panes draw with: their cells in client pixels, text, fills and outlines.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/quads.h"

namespace panes {

inline std::u16string utf16(std::string_view s) {
  std::u16string out;
  while (!s.empty() && out.size() < 511) {
    auto [cp, n] = base::decodeRune(s);
    s.remove_prefix(std::max<size_t>(n, 1));
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

// A pane's cells in client pixels for one frame.
struct MediaPen {
  float ox, oy, cw, ch;
  int X, Y, W;
  float x(int col) const { return ox + float(X + col) * cw; }
  float y(int row) const { return oy + float(Y + row) * ch; }
  void text(std::string_view s, int col, int end, int row, uint32_t rgb) const {
    if (end <= col) return;
    const std::u16string u = utf16(s);
    term::layout_text(u.c_str(), x(col), y(row), float(end - col) * cw, 1, int(rgb));
  }
  void fill(int col, int end, int row, uint32_t rgb) const {
    term::fill_rect(x(col), y(row), x(end), y(row + 1), int(rgb), 1);
  }
  void outline(int col, int width, int row) const {
    const float x0 = x(col) - 1, x1 = x(col + width), y0 = y(row), y1 = y(row + 1);
    const int c = int(term::lookState().g_look.faint);
    term::fill_rect(x0, y0, x1, y0 + 1, c, 1);
    term::fill_rect(x0, y1 - 1, x1, y1, c, 1);
    term::fill_rect(x0, y0, x0 + 1, y1, c, 1);
    term::fill_rect(x1 - 1, y0, x1, y1, c, 1);
  }
};

/// A pane's drawing: the window font, no panel offset, full opacity, straight to the frame;
/// what was in force comes back at the end.
class MediaDrawScope {
 public:
  explicit MediaDrawScope(int cols)
      : cf_(term::fontState().g_cf),
        chrome_x_(term::drawPen().g_chrome_x),
        alpha_(term::drawPen().g_draw_alpha),
        surface_(term::drawPen().g_chrome_surface_cols),
        capture_(term::quadList().g_chrome_capture) {
    term::fontState().g_cf = term::fontState().g_font;
    term::drawPen().g_chrome_x = 0;
    term::drawPen().g_chrome_surface_cols = cols;
    term::drawPen().g_draw_alpha = 1;
    term::quadList().g_chrome_capture = 0;
  }
  ~MediaDrawScope() {
    term::fontState().g_cf = cf_;
    term::drawPen().g_chrome_x = chrome_x_;
    term::drawPen().g_chrome_surface_cols = surface_;
    term::drawPen().g_draw_alpha = alpha_;
    term::quadList().g_chrome_capture = capture_;
  }
  MediaDrawScope(const MediaDrawScope&) = delete;
  MediaDrawScope& operator=(const MediaDrawScope&) = delete;

 private:
  const term::FontFace* cf_;
  float chrome_x_, alpha_;
  int surface_, capture_;
};

/// The resize grip: short diagonals of dots in the pane's bottom-right cell.
inline void media_grip(const MediaPen& p, int w, int h) {
  const float gx = p.x(w) - 3, gy = p.y(h) - 3;
  for (int d = 0; d < 3; d++)
    for (int k = 0; k <= d; k++)
      term::fill_rect(gx - float(3 * (d - k)), gy - float(3 * k), gx - float(3 * (d - k)) + 1, gy - float(3 * k) + 1,
                      int(term::lookState().g_look.faint), 1);
}

/// The pane's panel colour with a one-pixel dim edge.
inline void media_frame(const MediaPen& p, int w, int h) {
  const term::LookColors& look = term::lookState().g_look;
  const float x0 = p.x(0), y0 = p.y(0), x1 = p.x(w), y1 = p.y(h);
  term::fill_rect(x0, y0, x1, y1, int(look.panel), 1);
  term::fill_rect(x0, y0, x1, y0 + 1, int(look.dim), 1);
  term::fill_rect(x0, y1 - 1, x1, y1, int(look.dim), 1);
  term::fill_rect(x0, y0, x0 + 1, y1, int(look.dim), 1);
  term::fill_rect(x1 - 1, y0, x1, y1, int(look.dim), 1);
}

}  // namespace panes
