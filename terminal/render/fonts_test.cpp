/*
 * Checks the face table, the choice of face by dpi and the glyph containers built into the
 * program. The fitting tests set the shared font state by hand, call font_fit_dpi and read the
 * result back from that state. The container tests go through font_container and wef2_glyph, as
 * drawing code would, and rely on the row order of FONTS.
 */
#include <cstring>

#include "render/test_support.h"

namespace term {
namespace {

using FontTest = RenderTest;

// Targets are dpi * 27 / 96, so 96, 192, 288 and 384 hit row 31's height of 27 exactly at scales 1
// to 4. At 144 the target is 40.5, and 34 x 1 (6.5 off) beats 25 x 2 (9.5 off).
TEST_F(FontTest, AutoFitPicksZudireveByDpi) {
  struct Case {
    int dpi, row, scale;
  } cases[] = {{96, 31, 1},  {120, 24, 1}, {144, 24, 1}, {168, 29, 2},
               {192, 31, 2}, {240, 24, 2}, {288, 31, 3}, {384, 31, 4}};
  for (auto c : cases) {
    fontState().g_font_auto = 1;
    font_fit_dpi(c.dpi);
    EXPECT_EQ(font_row(fontState().g_font), c.row) << c.dpi;
    EXPECT_EQ(fontState().g_dev_scale, c.scale) << c.dpi;
    EXPECT_EQ(fontState().g_tfont, fontState().g_font);
    EXPECT_EQ(fontState().g_cf, fontState().g_font);
  }
}

TEST_F(FontTest, EmbeddedFitPicksNearestTerminus) {
  fontState().g_embed = 1;
  struct Case {
    int dpi, row;
  } cases[] = {{96, 12}, {120, 14}, {144, 6}, {168, 7}, {288, 7}};
  for (auto c : cases) {
    // A leftover scale of 3 shows that the embedded fit resets it to 1.
    fontState().g_dev_scale = 3;
    font_fit_dpi(c.dpi);
    EXPECT_EQ(font_row(fontState().g_font), c.row) << c.dpi;
    EXPECT_EQ(fontState().g_dev_scale, 1);
  }
}

TEST_F(FontTest, PickedFaceKeepsFaceAndTakesNativeScale) {
  fontState().g_font_auto = 0;
  fontState().g_font = fontState().g_cf = font_by_key('t');
  fontState().g_scale = 3;
  font_fit_dpi(288);
  EXPECT_EQ(fontState().g_font, font_by_key('t'));
  EXPECT_EQ(fontState().g_dev_scale, 3);
  // 12 columns of pixels times the device scale of 3.
  EXPECT_EQ(font_cell_w(fontState().g_font), 36);
  fontState().g_font = fontState().g_cf = font_by_key('U');
  font_fit_dpi(288);
  EXPECT_EQ(fontState().g_dev_scale, 1);
  EXPECT_EQ(font_cell_h(fontState().g_font), 48);  // Unifont follows g_scale
}

// Walks every glyph record of a container.
template <class F>
void eachGlyph(const FontFace& f, F&& fn) {
  const uint8_t* end;
  const uint8_t* c = font_container(&f, &end);
  // Walks the entire code point range, as absent glyphs return null and cost only the lookup.
  for (uint32_t cp = 0; cp <= 0x10FFFF; cp++)
    if (const uint8_t* g = wef2_glyph(c, end, cp)) fn(cp, g);
}

TEST_F(FontTest, EveryFaceButUnifontHasGlyphsOfItsCell) {
  int faces_with_glyphs = 0;
  for (int r = 1; r < kFontCount; r++) {
    int n = 0, bad = 0;
    eachGlyph(FONTS[r], [&](uint32_t, const uint8_t* g) {
      n++;
      // The first byte of a record is compared as the glyph's width in pixels.
      if (g[0] != FONTS[r].cell_w) bad++;
    });
    EXPECT_EQ(bad, 0) << "row " << r;
    if (n) faces_with_glyphs++;
  }
  // Rows 1, 15, 16, 19 and 20 have no packaged source and stay empty.
  EXPECT_EQ(faces_with_glyphs, 26);
  int uni = 0, odd = 0;
  eachGlyph(FONTS[0], [&](uint32_t, const uint8_t* g) {
    uni++;
    // Unifont mixes single and double width glyphs, so two widths are valid for its 8-pixel cell.
    if (g[0] != 8 && g[0] != 16) odd++;
  });
  EXPECT_GT(uni, 50000);
  EXPECT_EQ(odd, 0);
}

TEST_F(FontTest, PageEntryZeroIsAbsent) {
  const FontFace* sony = font_by_key('Y');
  const uint8_t* end;
  const uint8_t* c = font_container(sony, &end);
  // Sony has Latin-1 only: page 0 exists, U+0080 (a C1 control) is not in it.
  ASSERT_NE(wef2_glyph(c, end, 'A'), nullptr);
  EXPECT_EQ(wef2_glyph(c, end, 0x80), nullptr);
  EXPECT_EQ(wef2_glyph(c, end, 0x0100), nullptr);  // page 1 missing
  // One past the last code point, refused before any table is read.
  EXPECT_EQ(wef2_glyph(c, end, 0x110000), nullptr);
}

TEST_F(FontTest, ContainersStartWithMagicAndPages) {
  for (const FontFace& f : FONTS) {
    const uint8_t* end;
    const uint8_t* c = font_container(&f, &end);
    // Holds for the rows without glyphs too: they still carry the magic and a full page table.
    ASSERT_GE(end - c, 17412);
    EXPECT_EQ(std::memcmp(c, "WEF2", 4), 0) << f.key;
  }
}

}  // namespace
}  // namespace term
