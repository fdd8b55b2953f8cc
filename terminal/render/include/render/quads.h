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

extern QuadInstance g_inst[kMaxQuads];
extern int g_ninst;

extern int g_chrome_capture;  ///< quads go to the capture list instead
extern QuadInstance* g_chrome_quads;
extern int g_chrome_quad_count;
extern int g_chrome_quad_capacity;
extern int g_chrome_capture_failed;

extern uint8_t g_rgba[4];  ///< colour of the next quad (R, G, B, A)
extern float g_draw_alpha;
extern int g_clip_w, g_clip_h;
extern float g_chrome_x;
extern int g_chrome_surface_cols;

extern uint32_t g_hkey[kCacheSize];
extern uint16_t g_hslot[kCacheSize];
extern uint8_t g_hwidth[kCacheSize];
extern uint8_t g_hheight[kCacheSize];
extern uint8_t g_hwide[kCacheSize];
extern int g_nslots;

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
