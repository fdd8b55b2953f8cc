/*
 * Turns rectangles and characters into clipped, coloured quads and keeps the glyph atlas they
 * refer to. Both kinds end in r_quad_uv, which adds to the frame's list, sent to the device by
 * r_flush, or to the panel's capture list while a capture runs. A character first goes through
 * glyph_slot, which finds its atlas slot or renders and uploads it. Colour, clip size and
 * horizontal offset come from the shared pen, and the face from g_cf, so these must be set before
 * drawing.
 */
#include "render/quads.h"

#include <cstdlib>
#include <cstring>

#include "render/device.h"

namespace term {

// The stored alpha is alpha times g_draw_alpha, rounded and clamped to a byte: 0.9 with a draw
// alpha of 0.5 gives 114.75, stored as 115.
void set_rgba(uint32_t rgb, float alpha) {
  drawPen().g_rgba[0] = uint8_t(rgb >> 16);
  drawPen().g_rgba[1] = uint8_t(rgb >> 8);
  drawPen().g_rgba[2] = uint8_t(rgb);
  float a = alpha * drawPen().g_draw_alpha * 255.0f + 0.5f;
  drawPen().g_rgba[3] = uint8_t(a < 0 ? 0 : a > 255 ? 255 : int(a));
}

void r_flush() {
  if (quadList().g_ninst > 0 && gpuState().g_device) gpuState().g_device->draw(quadList().g_inst, quadList().g_ninst);
  quadList().g_ninst = 0;
}

static int16_t sat16(float v) {
  int i = int(v);
  return int16_t(i < -32768 ? -32768 : i > 32767 ? 32767 : i);
}

static int16_t round_lo(float v) { return sat16(v + 0.5f); }
static int16_t round_hi(float v) { return sat16(v < 0 ? v - 0.5f : v + 0.5f); }

void r_quad_uv(float x0, float y0, float x1, float y1, unsigned u0, unsigned v0, unsigned u1, unsigned v1) {
  if (y1 <= 0) return;
  x0 += drawPen().g_chrome_x;
  x1 += drawPen().g_chrome_x;
  if (x1 <= 0 || x0 >= drawPen().g_clip_w || y0 >= drawPen().g_clip_h) return;
  // An empty rectangle draws nothing, and would divide by zero below.
  if (x1 <= x0 || y1 <= y0) return;
  // What the clip cuts off the geometry is cut off the atlas rectangle in proportion, so the
  // visible part is not squeezed. With 20 pixels showing 10 texels, 4 pixels lost on the left move
  // u0 by 2.
  if (u0 != kSolid) {
    float dudx = (float(u1) - float(u0)) / (x1 - x0), dvdy = (float(v1) - float(v0)) / (y1 - y0);
    if (x0 < 0) u0 += unsigned(int(-x0 * dudx));
    if (y0 < 0) v0 += unsigned(int(-y0 * dvdy));
    if (x1 > drawPen().g_clip_w) u1 -= unsigned(int((x1 - drawPen().g_clip_w) * dudx));
    if (y1 > drawPen().g_clip_h) v1 -= unsigned(int((y1 - drawPen().g_clip_h) * dvdy));
  }
  QuadInstance* q;
  if (quadList().g_chrome_capture) {
    if (quadList().g_chrome_capture_failed) return;
    if (quadList().g_chrome_quad_count == quadList().g_chrome_quad_capacity) {
      int cap = quadList().g_chrome_quad_capacity == 0 ? 1024 : quadList().g_chrome_quad_capacity * 2;
      // realloc leaves the old block valid when it fails, so the list pointer is replaced only
      // after success. Growth may move the block and end earlier pointers into it.
      auto* grown =
          static_cast<QuadInstance*>(std::realloc(quadList().g_chrome_quads, size_t(cap) * sizeof(QuadInstance)));
      if (!grown) {
        quadList().g_chrome_capture_failed = 1;
        return;
      }
      quadList().g_chrome_quads = grown;
      quadList().g_chrome_quad_capacity = cap;
    }
    q = &quadList().g_chrome_quads[quadList().g_chrome_quad_count++];
  } else {
    if (quadList().g_ninst == kMaxQuads) r_flush();
    if (!gpuState().g_device) return;
    q = &quadList().g_inst[quadList().g_ninst++];
  }
  auto clampx = [](float v) { return v < 0 ? 0 : v > drawPen().g_clip_w ? float(drawPen().g_clip_w) : v; };
  auto clampy = [](float v) { return v < 0 ? 0 : v > drawPen().g_clip_h ? float(drawPen().g_clip_h) : v; };
  q->x0 = round_lo(clampx(x0));
  q->y0 = round_lo(clampy(y0));
  q->x1 = round_hi(clampx(x1));
  q->y1 = round_hi(clampy(y1));
  q->u0 = uint16_t(u0);
  q->v0 = uint16_t(v0);
  q->u1 = uint16_t(u1);
  q->v1 = uint16_t(v1);
  q->r = drawPen().g_rgba[0];
  q->g = drawPen().g_rgba[1];
  q->b = drawPen().g_rgba[2];
  q->a = drawPen().g_rgba[3];
}

// The pen keeps this colour, so text in another colour needs set_rgba again afterwards.
void fill_rect(float x0, float y0, float x1, float y1, int rgb, float alpha) {
  set_rgba(uint32_t(rgb), alpha);
  r_quad_uv(x0, y0, x1, y1, kSolid, 0, 0, 0);
}

void glyph_cache_reset() {
  // Quads captured for the panel point at slots that are about to be reused.
  if (quadList().g_chrome_capture) quadList().g_chrome_capture_failed = 1;
  // Pending quads name atlas positions, so they must be drawn before new uploads overwrite those
  // slots. Clearing the keys is enough below, since the other arrays are read only for a matching
  // key.
  r_flush();
  std::memset(glyphCache().g_hkey, 0, sizeof glyphCache().g_hkey);
  glyphCache().g_nslots = 0;
}

// A glyph record of `f`'s cell height that lies wholly inside its container.
static const uint8_t* face_glyph(const FontFace* f, uint32_t cp, int height) {
  // A record is one width byte followed by height rows of (w + 7) / 8 bytes: 12 x 24 needs 1 + 24
  // * 2 = 49.
  const uint8_t* end;
  const uint8_t* c = font_container(f, &end);
  const uint8_t* rec = wef2_glyph(c, end, cp);
  if (!rec) return nullptr;
  int w = rec[0];
  if (w == 0 || w > kSlotSize) return nullptr;
  if (1 + size_t(height) * ((w + 7) / 8) > size_t(end - rec)) return nullptr;
  return rec;
}

// The highest bit is the leftmost pixel: x = 9 tests 0x40 in the row's second byte.
static bool bit(const uint8_t* rec, int x, int y) {
  int w = rec[0], rb = (w + 7) / 8;
  return rec[1 + y * rb + x / 8] & (0x80 >> (x % 8));
}

// Writes lit pixels only, so bm must arrive zeroed; its rows are kSlotSize apart whatever the
// glyph's width.
static void copy_glyph(const uint8_t* rec, int h, uint8_t* bm, int* bw, int* bh) {
  int w = rec[0];
  h = h > kSlotSize ? kSlotSize : h;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if (bit(rec, x, y)) bm[y * kSlotSize + x] = 255;
  *bw = w;
  *bh = h;
}

// Picks the nearest earlier source pixel, without blending. A record 8 wide fills one cell,
// another fills two. For a cell 24 high, rows 0 and 1 read source row 0, row 2 reads row 1 and row
// 3 reads row 2.
static void scale_unifont(const uint8_t* rec, const FontFace* f, uint8_t* bm, int* bw, int* bh) {
  int w = rec[0];
  int tw = w == 8 ? f->cell_w : 2 * f->cell_w, th = f->cell_h;
  if (tw > kSlotSize) tw = kSlotSize;
  if (th > kSlotSize) th = kSlotSize;
  for (int y = 0; y < th; y++)
    for (int x = 0; x < tw; x++)
      if (bit(rec, x * w / tw, y * 16 / f->cell_h)) bm[y * kSlotSize + x] = 255;
  *bw = tw;
  *bh = th;
}

static void render_glyph(int cp, const FontFace* f, uint8_t* bm, int* bw, int* bh) {
  const FontFace* uni = &FONTS[0];
  bool in_range = cp >= 0 && cp <= 0x10FFFF;
  if (in_range) {
    if (const uint8_t* rec = face_glyph(f, uint32_t(cp), f->cell_h)) return copy_glyph(rec, f->cell_h, bm, bw, bh);
    if (f->fallback) {
      const FontFace* fb = font_by_key(f->fallback);
      // A fallback bitmap is copied unscaled, so its cell must match exactly.
      if (fb && fb->cell_w == f->cell_w && fb->cell_h == f->cell_h)
        if (const uint8_t* rec = face_glyph(fb, uint32_t(cp), fb->cell_h))
          return copy_glyph(rec, f->cell_h, bm, bw, bh);
    }
    if (const uint8_t* rec = face_glyph(uni, uint32_t(cp), 16)) return scale_unifont(rec, f, bm, bw, bh);
  }
  if (const uint8_t* rec = face_glyph(uni, 0xFFFD, 16)) return scale_unifont(rec, f, bm, bw, bh);
  *bw = f->cell_w;
  *bh = f->cell_h > kSlotSize ? kSlotSize : f->cell_h;
}

// Doubles a bitmap without doubling its strokes: pixel (x, y) lands on (2x, 2y) and the gaps to
// lit neighbours are filled one pixel wide.
void thin_box(const uint8_t* src, int w, int h, uint8_t* dst) {
  int tw = 2 * w, th = 2 * h;
  auto lit = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && src[y * kSlotSize + x]; };
  auto set = [&](int x, int y) {
    if (x >= 0 && y >= 0 && x < tw && y < th && x < kSlotSize && y < kSlotSize) dst[y * kSlotSize + x] = 255;
  };
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      if (!lit(x, y)) continue;
      set(2 * x, 2 * y);
      bool right = lit(x + 1, y), below = lit(x, y + 1);
      // In the last column a line coming from the left is drawn on to the edge, so it meets the
      // next cell: with w = 8, pixel 7 also sets 15, and set drops 16.
      if (right || (x == w - 1 && lit(x - 1, y))) set(2 * x + 1, 2 * y), set(2 * x + 2, 2 * y);
      if (below || (y == h - 1 && lit(x, y - 1))) set(2 * x, 2 * y + 1), set(2 * x, 2 * y + 2);
      // A diagonal is joined only where no straight neighbour already connects the two pixels.
      if (lit(x - 1, y + 1) && !lit(x - 1, y) && !below) set(2 * x - 1, 2 * y + 1), set(2 * x - 2, 2 * y + 2);
      if (lit(x + 1, y + 1) && !right && !below) set(2 * x + 1, 2 * y + 1), set(2 * x + 2, 2 * y + 2);
      if (right && below && lit(x + 1, y + 1)) set(2 * x + 1, 2 * y + 1);
    }
}

int glyph_slot(int cp, int* width, int* height, int* wide) {
  const FontFace* f = fontState().g_cf;
  uint32_t row = uint32_t(font_row(f));
  // A valid code point plus 1 stays below 2097152, so font rows cannot collide and the key is
  // never 0, the mark of an empty bucket. g_scale is not in the key: glyphs cached at another
  // scale are returned until glyph_cache_reset.
  uint32_t key = uint32_t(cp) + 1u + 2097152u * row;
  for (;;) {
    uint32_t h = (uint32_t(cp) + 1u) * 31153u % 65536u;
    while (glyphCache().g_hkey[h] != 0 && glyphCache().g_hkey[h] != key) h = (h + 1) % 65536u;
    if (glyphCache().g_hkey[h] == key) {
      *width = glyphCache().g_hwidth[h];
      *height = glyphCache().g_hheight[h];
      *wide = glyphCache().g_hwide[h];
      return glyphCache().g_hslot[h];
    }
    if (glyphCache().g_nslots >= kAtlasSlots) {
      // The bucket must be looked up again after this, as h was found in the full table.
      glyph_cache_reset();
      continue;
    }
    static uint8_t bm[kSlotSize * kSlotSize];
    std::memset(bm, 0, sizeof bm);
    int bw = 0, bh = 0;
    render_glyph(cp, f, bm, &bw, &bh);
    // Taken before the doubling below, which would make narrow glyphs count as wide.
    int is_wide = bw > f->cell_w ? 1 : 0;
    if (f->thin_box && cp >= 0x2500 && cp <= 0x257F && !f->native && fontState().g_scale == 2 && bw <= 20 &&
        f->cell_h <= 20) {
      static uint8_t dbl[kSlotSize * kSlotSize];
      std::memset(dbl, 0, sizeof dbl);
      thin_box(bm, bw, bh, dbl);
      std::memcpy(bm, dbl, sizeof bm);
      bw *= 2;
      bh *= 2;
    }
    int slot = glyphCache().g_nslots++;
    if (gpuState().g_device) gpuState().g_device->upload_slot(slot, bm);
    glyphCache().g_hkey[h] = key;
    glyphCache().g_hslot[h] = uint16_t(slot);
    glyphCache().g_hwidth[h] = uint8_t(bw);
    glyphCache().g_hheight[h] = uint8_t(bh);
    glyphCache().g_hwide[h] = uint8_t(is_wide);
    *width = bw;
    *height = bh;
    *wide = is_wide;
    return slot;
  }
}

void draw_glyph(int cp, float x, float y, int cells) {
  if (quadList().g_chrome_capture && cp == 32) return;
  int w, h, wide;
  // Comes before the quad is added, because a full atlas makes it flush the list and hand out
  // slots from 0 again.
  int slot = glyph_slot(cp, &w, &h, &wide);
  unsigned sx = unsigned(slot % kSlotsPerRow * kSlotSize), sy = unsigned(slot / kSlotsPerRow * kSlotSize);
  float cw = float(font_cell_w(fontState().g_cf)), ch = float(font_cell_h(fontState().g_cf));
  if (w == 0 || h == 0) return;
  if (cells == 1 && wide) {
    // Shrinks to one cell with the proportions kept: a 24 x 24 glyph in a 12 x 24 cell becomes 12
    // x 12, set 6 pixels down.
    float dh = float(h) * cw / float(w);
    float top = y + (ch - dh) / 2;
    r_quad_uv(x, top, x + cw, top + dh, sx, sy, sx + unsigned(w), sy + unsigned(h));
  } else if (cells == 2 && !wide) {
    r_quad_uv(x + cw / 2, y, x + 3 * cw / 2, y + ch, sx, sy, sx + unsigned(w), sy + unsigned(h));
  } else {
    r_quad_uv(x, y, x + cw * float(cells), y + ch, sx, sy, sx + unsigned(w), sy + unsigned(h));
  }
}

}  // namespace term
