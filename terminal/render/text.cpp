/*
 * Draws UTF-16 text in cells of the font g_cf, either as one line cut at the surface's edge or
 * wrapped into a pixel box with an ellipsis. Both ways first decode the text into code points and
 * then advance by each one's cell width. The wrapping way keeps its work arrays static, so two
 * calls must not run at the same time.
 */
#include <cstring>

#include "render/quads.h"
#include "term/term.h"

namespace term {

// Decodes up to `max` code points of a UTF-16 text, dropping zero-width ones.
static int decode16(const char16_t* text, char32_t* out, int max) {
  int n = 0;
  for (const char16_t* p = text; *p && n < max; p++) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired half is taken as
      // it is.
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      p++;
    }
    if (cp_width(c) == 0) continue;
    out[n++] = c;
  }
  return n;
}

void grid_text(const char16_t* text, int col, int row, int rgb) {
  char32_t cps[64];
  int n = decode16(text, cps, 64);
  set_rgba(uint32_t(rgb), 1.0f);
  float cw = float(font_cell_w(fontState().g_cf)), ch = float(font_cell_h(fontState().g_cf));
  for (int i = 0; i < n; i++) {
    int w = cp_width(cps[i]);
    if (col + w > drawPen().g_chrome_surface_cols) break;
    if (cps[i] != U' ') draw_glyph(int(cps[i]), float(col) * cw, float(row) * ch, w);
    col += w;
  }
}

void layout_text(const char16_t* text, float x, float y, float width, int lines, int rgb) {
  static char32_t cps[512];
  static int wid[512];
  int n = decode16(text, cps, 512);
  float cw = float(font_cell_w(fontState().g_cf)), ch = float(font_cell_h(fontState().g_cf));
  int columns = int(width / cw);
  if (columns < 1) return;
  uint8_t saved[4];
  set_rgba(uint32_t(rgb), 1.0f);
  std::memcpy(saved, drawPen().g_rgba, 4);
  for (int i = 0; i < n; i++) wid[i] = cp_width(cps[i]);
  int p = 0;
  for (int line = 0; line < lines && p < n; line++) {
    bool last = line == lines - 1;
    int rest = 0;
    for (int i = p; i < n; i++) rest += wid[i];
    int end;
    if (rest <= columns) {
      end = n;
    } else {
      // The last line gives up one column for the ellipsis: in 6 columns, "abcdefghij" shows five
      // letters and the ellipsis. A space at the line's start is no break point, as it would leave
      // an empty line.
      int room = columns - (last ? 1 : 0), used = 0, i = p, space = -1;
      for (; i < n && used + wid[i] <= room; i++) {
        if (cps[i] == U' ' && i > p) space = i;
        used += wid[i];
      }
      end = (!last && space >= 0) ? space + 1 : i;
    }
    if (end == p) break;  // not even one code point fits the room
    int placed = 0;
    for (int i = p; i < end; i++) {
      if (cps[i] == U' ' && placed == 0) continue;
      if (cps[i] != U' ') draw_glyph(int(cps[i]), x + float(placed) * cw, y + float(line) * ch, wid[i]);
      placed += wid[i];
    }
    if (last && end < n) {
      std::memcpy(drawPen().g_rgba, saved, 4);
      draw_glyph(0x2026, x + float(placed) * cw, y + float(line) * ch, 1);
    }
    p = end;
    if (last) break;
    while (p < n && cps[p] == U' ') p++;
  }
}

}  // namespace term
