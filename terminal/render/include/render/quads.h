// Quads, the glyph atlas and text drawing: everything the terminal shows is a list of
// rectangles, solid or tinted pieces of the glyph atlas.
#pragma once

#include <cstdint>

#include "render/fonts.h"

namespace term {

/// One drawn rectangle (20 bytes; field order is byte order).
struct QuadInstance {
  int16_t x0, y0, x1, y1;   ///< target pixels, right and bottom exclusive
  uint16_t u0, v0, u1, v1;  ///< atlas pixels; u0 = 65535 marks a solid fill
  uint8_t r, g, b, a;
};
static_assert(sizeof(QuadInstance) == 20);

inline constexpr uint16_t kSolid = 65535;
inline constexpr int kMaxQuads = 65536;
inline constexpr int kAtlasSize = 4096;
inline constexpr int kSlotSize = 40;
inline constexpr int kSlotsPerRow = 102;
inline constexpr int kAtlasSlots = kSlotsPerRow * kSlotsPerRow;  // 10,404
inline constexpr int kCacheSize = 65536;

/// The frame's quads, and the capture list the panel's quads go to while it is captured.
struct QuadList {
  QuadInstance g_inst[kMaxQuads]{};
  int g_ninst = 0;
  int g_chrome_capture = 0;  ///< quads go to the capture list instead
  QuadInstance* g_chrome_quads = nullptr;
  int g_chrome_quad_count = 0;
  int g_chrome_quad_capacity = 0;
  int g_chrome_capture_failed = 0;
};
inline QuadList& quadList() {
  static QuadList s;
  return s;
}

/// The drawing pen: the next quad's colour and opacity, the clip and the panel's offset.
struct DrawPen {
  uint8_t g_rgba[4] = {0, 0, 0, 255};  ///< colour of the next quad (R, G, B, A)
  float g_draw_alpha = 1.0f;
  int g_clip_w = 0, g_clip_h = 0;
  float g_chrome_x = 0;
  int g_chrome_surface_cols = 0;
};
inline DrawPen& drawPen() {
  static DrawPen s;
  return s;
}

/// The glyph atlas's slots, keyed by glyph.
struct GlyphCache {
  uint32_t g_hkey[kCacheSize]{};
  uint16_t g_hslot[kCacheSize]{};
  uint8_t g_hwidth[kCacheSize]{};
  uint8_t g_hheight[kCacheSize]{};
  uint8_t g_hwide[kCacheSize]{};
  int g_nslots = 0;
};
inline GlyphCache& glyphCache() {
  static GlyphCache s;
  return s;
}

/// Sets g_rgba from 0xRRGGBB and an opacity (multiplied by g_draw_alpha).
void set_rgba(uint32_t rgb, float alpha);
/// Appends one quad in g_rgba, clipped to the drawing area.
void r_quad_uv(float x0, float y0, float x1, float y1, unsigned u0, unsigned v0, unsigned u1, unsigned v1);
/// A solid rectangle in 0xRRGGBB at an opacity.
void fill_rect(float x0, float y0, float x1, float y1, int rgb, float alpha);
/// The atlas slot of cp in the current face, rendering and uploading it on first use.
int glyph_slot(int cp, int* width, int* height, int* wide);
/// Draws cp of the current face in g_rgba with its cell's top left at (x, y) over `cells` cells.
void draw_glyph(int cp, float x, float y, int cells);
/// Draws the pending quads, then empties the glyph cache.
void glyph_cache_reset();
/// Redraws a w x h bitmap (rows of 40 bytes) at double size into dst (rows of 40 bytes),
/// keeping lines one pixel thin.
void thin_box(const uint8_t* src, int w, int h, uint8_t* dst);
/// Draws a UTF-16 text on the cell grid of the current face from cell (col, row).
void grid_text(const char16_t* text, int col, int row, int rgb);
/// Lays a UTF-16 text out in a box `width` pixels wide on 1 or 2 lines, "…" when cut.
void layout_text(const char16_t* text, float x, float y, float width, int lines, int rgb);
/// Draws the pending quads through the device and empties the list.
void r_flush();

}  // namespace term
