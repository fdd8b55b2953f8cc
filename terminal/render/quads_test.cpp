/*
 * Runs the quad and glyph code against a recording device and compares exact numbers. A test sets
 * the pen, font or scale, draws, then reads the quads from drawn() or the counters and atlas in
 * rec. Glyph tests use the real font tables, so their expected sizes follow from the faces they
 * pick. Tests that turn on the panel capture turn it off again at the end, since the list is
 * shared state.
 */
#include <cstring>

#include "render/test_support.h"

namespace term {
namespace {

using QuadTest = RenderTest;

// The slot's bitmap as the recorder's atlas holds it.
std::vector<uint8_t> slotBitmap(const QuadRecorder& rec, int slot) {
  // Slots lie in a grid, kSlotsPerRow to a row, so a slot's row is kSlotSize texels out of an
  // atlas row of kAtlasSize.
  std::vector<uint8_t> out(kSlotSize * kSlotSize);
  int x0 = slot % kSlotsPerRow * kSlotSize, y0 = slot / kSlotsPerRow * kSlotSize;
  for (int y = 0; y < kSlotSize; y++)
    std::memcpy(&out[y * kSlotSize], &rec.atlas[size_t(y0 + y) * kAtlasSize + x0], kSlotSize);
  return out;
}

TEST_F(QuadTest, SolidQuadRoundsAndClips) {
  drawPen().g_clip_w = 100;
  drawPen().g_clip_h = 50;
  // The left and bottom edges are clamped to 0 and 50, 10.4 and 20.5 round to 10 and 21, and alpha
  // 0.5 gives 127.5 + 0.5 = 128.
  fill_rect(-10.2f, 10.4f, 20.5f, 80, 0x123456, 0.5f);
  fill_rect(0, 0, 10, 0, 0xFFFFFF, 1);      // empty: nothing
  fill_rect(100, 0, 110, 10, 0xFFFFFF, 1);  // right of the area
  fill_rect(0, -10, 10, 0, 0xFFFFFF, 1);    // above
  auto q = drawn();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].x0, 0);
  EXPECT_EQ(q[0].y0, 10);
  EXPECT_EQ(q[0].x1, 21);
  EXPECT_EQ(q[0].y1, 50);
  EXPECT_EQ(q[0].u0, kSolid);
  EXPECT_EQ(rgb(q[0]), 0x123456u);
  EXPECT_EQ(q[0].a, 128);
}

TEST_F(QuadTest, DrawAlphaAndChromeOffset) {
  drawPen().g_draw_alpha = 0.5f;
  drawPen().g_chrome_x = 30;
  fill_rect(0, 0, 10, 10, 0xFF0000, 0.9f);
  auto q = drawn();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].x0, 30);
  EXPECT_EQ(q[0].x1, 40);
  EXPECT_EQ(q[0].a, int(0.9f * 0.5f * 255 + 0.5f));
}

TEST_F(QuadTest, PartlyOutsideAtlasQuadKeepsMatchingPart) {
  drawPen().g_clip_w = 100;
  drawPen().g_clip_h = 100;
  set_rgba(0xFFFFFF, 1);
  // 20 pixels of geometry for 10 atlas pixels: 2 screen pixels per texel.
  r_quad_uv(-4, -6, 16, 14, 100, 200, 110, 210);
  // 10 of the 20 pixels lie past the right and bottom edges, which takes 5 of the 10 texels off u1
  // and v1.
  r_quad_uv(90, 90, 110, 110, 100, 200, 110, 210);
  auto q = drawn();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].x0, 0);
  EXPECT_EQ(q[0].u0, 102);
  EXPECT_EQ(q[0].v0, 203);
  EXPECT_EQ(q[0].u1, 110);
  EXPECT_EQ(q[1].x1, 100);
  EXPECT_EQ(q[1].u1, 105);
  EXPECT_EQ(q[1].v1, 205);
}

TEST_F(QuadTest, NoDeviceDropsQuads) {
  gpuState().g_device = nullptr;
  fill_rect(0, 0, 10, 10, 0xFFFFFF, 1);
  EXPECT_EQ(quadList().g_ninst, 0);
}

TEST_F(QuadTest, FullListIsDrawnBeforeTheNextQuad) {
  // The list is flushed when quad kMaxQuads + 1 arrives, not when the last place is filled, so one
  // batch is out and 3 quads wait.
  for (int i = 0; i < kMaxQuads + 3; i++) fill_rect(0, 0, 1, 1, 0, 1);
  EXPECT_EQ(rec->batches, 1);
  EXPECT_EQ(quadList().g_ninst, 3);
}

TEST_F(QuadTest, CaptureListGrowsAndFails) {
  quadList().g_chrome_capture = 1;
  // 1500 quads pass the first 1024 places, and one doubling gives 2048.
  for (int i = 0; i < 1500; i++) fill_rect(0, 0, 1, 1, 0, 1);
  EXPECT_EQ(quadList().g_chrome_quad_count, 1500);
  EXPECT_EQ(quadList().g_chrome_quad_capacity, 2048);
  EXPECT_EQ(quadList().g_ninst, 0);
  quadList().g_chrome_capture = 0;
  quadList().g_chrome_quad_count = 0;
}

TEST_F(QuadTest, GlyphCacheHitsAndKeysByFontRow) {
  int w, h, wide;
  int a = glyph_slot('A', &w, &h, &wide);
  EXPECT_EQ(w, 13);
  EXPECT_EQ(h, 27);
  EXPECT_EQ(wide, 0);
  EXPECT_EQ(glyph_slot('A', &w, &h, &wide), a);
  EXPECT_EQ(rec->uploads, 1);
  // The same character in another font row has a new key and so a new slot, rendered at 12 x 24.
  fontState().g_cf = &FONTS[3];
  int b = glyph_slot('A', &w, &h, &wide);
  EXPECT_NE(a, b);
  EXPECT_EQ(w, 12);
  EXPECT_EQ(h, 24);
}

TEST_F(QuadTest, FullAtlasStartsOverAfterDrawingPendingQuads) {
  int w, h, wide;
  for (int cp = 0x4E00; cp < 0x4E00 + kAtlasSlots; cp++) glyph_slot(cp, &w, &h, &wide);
  EXPECT_EQ(glyphCache().g_nslots, kAtlasSlots);
  set_rgba(0xFFFFFF, 1);
  // Something has to be pending here, or the reset would have no batch to draw.
  fill_rect(0, 0, 1, 1, 0, 1);
  int batches = rec->batches;
  int s = glyph_slot(0x4E00 + kAtlasSlots, &w, &h, &wide);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(glyphCache().g_nslots, 1);
  EXPECT_EQ(rec->batches, batches + 1);             // the pending quad was drawn against the old atlas
  EXPECT_EQ(glyph_slot(0x4E00, &w, &h, &wide), 1);  // rendered again
}

TEST_F(QuadTest, FallbackToTerminusThenUnifontScaled) {
  int w, h, wide;
  // Sony lacks U+0100; Terminus 12x24 has it: the same bitmap.
  fontState().g_cf = font_by_key('t');
  int t = glyph_slot(0x100, &w, &h, &wide);
  auto terminus = slotBitmap(*rec, t);
  // Both faces have 12 x 24 cells, the condition for taking the fallback's bitmap as it is.
  fontState().g_cf = font_by_key('Y');
  int y = glyph_slot(0x100, &w, &h, &wide);
  EXPECT_EQ(slotBitmap(*rec, y), terminus);
  EXPECT_EQ(w, 12);
  // A CJK character only Unifont has: scaled to twice the cell width and the cell height.
  glyph_slot(0x4E00, &w, &h, &wide);
  EXPECT_EQ(w, 24);
  EXPECT_EQ(h, 24);
  EXPECT_EQ(wide, 1);
}

TEST_F(QuadTest, OutOfRangeDrawsReplacementCharacter) {
  fontState().g_cf = &FONTS[0];
  int w, h, wide;
  // 0x110000 is one past the last code point. It gets a key and slot of its own, but the bitmap is
  // that of U+FFFD.
  int bad = glyph_slot(0x110000, &w, &h, &wide);
  int fffd = glyph_slot(0xFFFD, &w, &h, &wide);
  EXPECT_NE(bad, fffd);
  EXPECT_EQ(slotBitmap(*rec, bad), slotBitmap(*rec, fffd));
  auto bm = slotBitmap(*rec, bad);
  // Rules out that the two bitmaps are equal only because both are blank.
  EXPECT_GT(std::count(bm.begin(), bm.end(), 255), 10);
}

TEST_F(QuadTest, ThinBoxAtScaleTwoKeepsOnePixelLines) {
  fontState().g_cf = &FONTS[0];  // Unifont, not native, thin box set
  int w, h, wide;
  fontState().g_scale = 2;
  // The 8 x 16 glyph doubles to 16 x 32, but its line must stay in a single row.
  int s = glyph_slot(0x2500, &w, &h, &wide);  // ─
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 32);
  auto bm = slotBitmap(*rec, s);
  int rows = 0;
  for (int y = 0; y < 32; y++)
    if (std::count(bm.begin() + y * 40, bm.begin() + y * 40 + 16, 255) > 0) rows++;
  EXPECT_EQ(rows, 1);
  int full = 0;
  for (int y = 0; y < 32; y++)
    if (std::count(bm.begin() + y * 40, bm.begin() + y * 40 + 16, 255) == 16) full++;
  EXPECT_EQ(full, 1);  // the line still runs to both edges
  // Without the reset the slot doubled at scale 2 would be found again and returned.
  glyph_cache_reset();
  fontState().g_scale = 3;
  glyph_slot(0x2500, &w, &h, &wide);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 16);
}

TEST_F(QuadTest, DrawGlyphSqueezesWideAndCentresNarrow) {
  fontState().g_cf = font_by_key('t');  // 12 x 24
  set_rgba(0xFFFFFF, 1);
  draw_glyph(0x4E00, 100, 200, 1);
  draw_glyph('A', 100, 200, 2);
  draw_glyph(0x4E00, 100, 200, 2);
  auto q = drawn();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].x0, 100);
  EXPECT_EQ(q[0].x1, 112);
  EXPECT_EQ(q[0].y0, 206);  // 12 high, centred in 24
  EXPECT_EQ(q[0].y1, 218);
  EXPECT_EQ(q[1].x0, 106);
  EXPECT_EQ(q[1].x1, 118);
  EXPECT_EQ(q[1].y1, 224);
  EXPECT_EQ(q[2].x1, 124);
  EXPECT_EQ(q[2].u1 - q[2].u0, 24);
}

TEST_F(QuadTest, SpacesInCaptureDrawNothing) {
  quadList().g_chrome_capture = 1;
  draw_glyph(' ', 0, 0, 1);
  EXPECT_EQ(quadList().g_chrome_quad_count, 0);
  quadList().g_chrome_capture = 0;
}

TEST_F(QuadTest, ThinBoxRules) {
  uint8_t src[40 * 40] = {}, dst[40 * 40] = {};
  // A diagonal from top right to lower left and a lone pixel.
  src[0 * 40 + 2] = 255;
  src[1 * 40 + 1] = 255;
  // Pixels (2, 0) and (1, 1) move to (4, 0) and (2, 2), and (3, 1) is filled between them.
  thin_box(src, 3, 3, dst);
  EXPECT_EQ(dst[0 * 40 + 4], 255);
  EXPECT_EQ(dst[1 * 40 + 3], 255);  // lower left neighbour joins the diagonal
  EXPECT_EQ(dst[2 * 40 + 2], 255);
  // The last column is drawn on to the edge only with a lit pixel to its left, and here there is
  // none.
  EXPECT_EQ(dst[0 * 40 + 5], 0);
}

}  // namespace
}  // namespace term
