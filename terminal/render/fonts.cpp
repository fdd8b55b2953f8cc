/*
 * Holds the table of bitmap faces and answers what drawing asks of it: which face a key names, how
 * large its cell is on screen and where a code point's glyph record lies. A lookup goes from a
 * face through font_container to a start and an end pointer, which wef2_glyph follows in two table
 * steps. font_fit_dpi writes the chosen face and device scale into the shared font state, where
 * the cell size functions read the scale, so sizes taken before a fit can be stale after it.
 */
#include "render/fonts.h"

#include <cmath>
#include <cstring>

#include "font_offsets.h"
#include "render/look.h"

extern "C" const uint8_t vexmoor_font_blob[];
extern "C" const uint8_t vexmoor_font_blob_end[];
extern "C" const uint8_t vexmoor_fonts_blob[];
extern "C" const uint8_t vexmoor_fonts_blob_end[];

namespace term {

const uint8_t* const font_blob = vexmoor_font_blob;
const uint8_t* const font_blob_end = vexmoor_font_blob_end;
const uint8_t* const fonts_blob = vexmoor_fonts_blob;
const uint8_t* const fonts_blob_end = vexmoor_fonts_blob_end;

#define C(r) kFontContainerOffset[r]
// Row order matters: each C(r) names its own row, and font_fit_dpi refers to rows 3, 26, 27, 28
// and 31 by number. The -1 of row 0 sends it to the separate font_blob.
const FontFace FONTS[kFontCount] = {
    {'U', "Unifont", 8, 16, 0, 1, 0, -1},      {'Z', "Tamzen", 8, 15, 0, 1, 0, C(1)},
    {'F', "Fixed", 7, 13, 0, 1, 0, C(2)},      {'t', "Terminus", 12, 24, 1, 0, 0, C(3)},
    {'Y', "Sony", 12, 24, 1, 0, 't', C(4)},    {'E', "ETL", 12, 24, 1, 0, 't', C(5)},
    {'M', "Terminus", 14, 28, 1, 0, 0, C(6)},  {'T', "Terminus", 16, 32, 1, 0, 0, C(7)},
    {'C', "Courier", 15, 24, 1, 0, 0, C(8)},   {'R', "Courier", 20, 29, 1, 0, 0, C(9)},
    {'H', "Zudireve", 12, 26, 1, 0, 0, C(10)}, {'a', "Terminus", 8, 16, 1, 0, 0, C(11)},
    {'b', "Terminus", 10, 18, 1, 0, 0, C(12)}, {'c', "Terminus", 10, 20, 1, 0, 0, C(13)},
    {'d', "Terminus", 11, 22, 1, 0, 0, C(14)}, {'z', "Tamzen", 8, 16, 1, 0, 0, C(15)},
    {'x', "Tamzen", 10, 20, 1, 0, 0, C(16)},   {'f', "Fixed", 9, 18, 1, 0, 0, C(17)},
    {'g', "Fixed", 10, 20, 1, 0, 0, C(18)},    {'p', "UW ttyp0", 9, 17, 1, 0, 0, C(19)},
    {'q', "UW ttyp0", 9, 18, 1, 0, 0, C(20)},  {'h', "Zudireve", 12, 28, 1, 0, 0, C(21)},
    {'i', "Zudireve", 12, 30, 1, 0, 0, C(22)}, {'j', "Zudireve", 12, 32, 1, 0, 0, C(23)},
    {'k', "Zudireve", 12, 34, 1, 0, 0, C(24)}, {'l', "Zudireve", 13, 28, 1, 0, 0, C(25)},
    {'m', "Zudireve", 14, 28, 1, 0, 0, C(26)}, {'n', "Zudireve", 15, 28, 1, 0, 0, C(27)},
    {'o', "Zudireve", 16, 26, 1, 0, 0, C(28)}, {'r', "Zudireve", 13, 25, 1, 0, 0, C(29)},
    {'s', "Zudireve", 13, 26, 1, 0, 0, C(30)}, {'u', "Zudireve", 13, 27, 1, 0, 0, C(31)},
};
#undef C

int font_row(const FontFace* f) { return int(f - FONTS); }

// Keys are case-sensitive: 't' is the 12 x 24 Terminus, 'T' the 16 x 32 one. An unknown key gives
// null.
const FontFace* font_by_key(int key) {
  for (const FontFace& f : FONTS)
    if (f.key == key) return &f;
  return nullptr;
}

int font_scale(const FontFace* f) { return f->native ? fontState().g_dev_scale : fontState().g_scale; }
int font_cell_w(const FontFace* f) { return f->cell_w * font_scale(f); }
int font_cell_h(const FontFace* f) { return f->cell_h * font_scale(f); }

const uint8_t* font_container(const FontFace* f, const uint8_t** end) {
  if (f->container < 0) {
    *end = font_blob_end;
    return font_blob;
  }
  *end = fonts_blob_end;
  return fonts_blob + f->container;
}

static uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const uint8_t* wef2_glyph(const uint8_t* container, const uint8_t* end, uint32_t cp) {
  // The size test precedes the reads and covers the whole page table: 4 magic bytes plus 0x1100
  // entries of 4 bytes make 17412.
  if (cp > 0x10FFFF || end - container < 17412 || std::memcmp(container, "WEF2", 4) != 0) return nullptr;
  uint32_t page = le32(container + 4 + (cp >> 8) * 4);
  if (page == 0 || page + 1024 > size_t(end - container)) return nullptr;
  // Both offsets count from the container's start, and zero means absent. U+0141 reads page entry
  // 1, at byte 8, then the entry 0x41 * 4 = 260 bytes into that page.
  uint32_t rec = le32(container + page + (cp & 0xFF) * 4);
  if (rec == 0 || rec >= size_t(end - container)) return nullptr;
  return container + rec;
}

void font_fit_dpi(int dpi) {
  if (fontState().g_embed) {
    double target = dpi * 18.0 / 96.0;
    const FontFace* best = nullptr;
    double bestd = 0;
    for (const FontFace& f : FONTS) {
      if (std::strcmp(f.family, "Terminus") != 0) continue;
      double d = std::fabs(f.cell_h - target);
      // Only a strictly nearer height replaces the best, so a tie stays with the earlier row.
      if (!best || d < bestd) best = &f, bestd = d;
    }
    fontState().g_font = fontState().g_tfont = fontState().g_cf = best;
    fontState().g_dev_scale = 1;
    term_look_sync();
    return;
  }
  if (fontState().g_font_auto == 1) {
    double target = dpi * 27.0 / 96.0;
    double bestd = 1e9;
    int bests = 1;
    const FontFace* best = fontState().g_font;
    for (int r = 3; r < kFontCount; r++) {
      const FontFace& f = FONTS[r];
      if (std::strcmp(f.family, "Zudireve") != 0 || r == 26 || r == 27 || r == 28) continue;
      for (int s = 1; s <= 4; s++) {
        double d = std::fabs(f.cell_h * s - target);
        // A candidate must win by more than 0.01, except that row 31 also takes a near tie at the
        // same scale. At 168 dpi the target is 47.25: 34 x 1 misses by 13.25, 26 x 2 by 4.75 and
        // 25 x 2 by 2.75, so row 29 is taken at scale 2.
        if (d + 0.01 < bestd || (r == 31 && d < bestd + 0.01 && s == bests)) {
          best = &f;
          bestd = d;
          bests = s;
        }
      }
    }
    fontState().g_font = fontState().g_tfont = fontState().g_cf = best;
    fontState().g_dev_scale = bests;
    term_look_sync();
    return;
  }
  // Integer division keeps the scale whole: 240 dpi gives 2, 288 gives 3.
  fontState().g_dev_scale = (fontState().g_font->native && dpi >= 192) ? dpi / 96 : 1;
  term_look_sync();
}

}  // namespace term
