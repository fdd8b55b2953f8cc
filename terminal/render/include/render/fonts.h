// The terminal's built-in bitmap fonts: the face table, the "WEF2" glyph containers and the
// face and scale in force.
#pragma once

#include <cstdint>

namespace term {

/// One row of the face table: a family at one cell size.
struct FontFace {
  int key;             ///< the face's letter in "config.ini"
  const char* family;  ///< shown to the user
  int cell_w, cell_h;  ///< pixels per cell at scale 1; cell_h is also every glyph's row count
  int native;          ///< 1: drawn at g_dev_scale, 0: at g_scale
  int thin_box;        ///< 1: box drawing redrawn at double size when drawn at scale 2
  int fallback;        ///< key of the face asked when this one lacks a glyph (0 = none)
  int container;       ///< offset of the face's container in fonts_blob; -1 = font_blob
};

inline constexpr int kFontCount = 32;
/// The face table; the row index is part of the glyph cache key.
extern const FontFace FONTS[kFontCount];

/// The Unifont container and its end; the other faces' containers back to back, then the
/// licence notices.
extern const uint8_t* const font_blob;
extern const uint8_t* const font_blob_end;
extern const uint8_t* const fonts_blob;
extern const uint8_t* const fonts_blob_end;

/// The chosen face's scale and the window's DPI.
struct FontState {
  int g_font_auto = 1;                   ///< 1 while no face was picked: face and scale follow the DPI
  int g_dpi = 96;                        ///< the window's DPI (96 = 100 %)
  int g_scale = 1;                       ///< scale of non-native faces
  int g_dev_scale = 1;                   ///< scale of native faces, set by font_fit_dpi
  int g_embed = 0;                       ///< the window is an embedded pane of the desktop app
  const FontFace* g_font = &FONTS[31];   ///< the terminal's face (cells and the panel's grid)
  const FontFace* g_tfont = &FONTS[31];  ///< the face whose cell size is reported to programs
  const FontFace* g_cf = &FONTS[31];     ///< the face drawing uses right now
};
inline FontState& fontState() {
  static FontState s;
  return s;
}

/// The row of a face in FONTS.
int font_row(const FontFace* f);
/// The first row with that key, or nullptr.
const FontFace* font_by_key(int key);
/// The scale a face is drawn at now.
int font_scale(const FontFace* f);
/// The face's cell in screen pixels.
int font_cell_w(const FontFace* f);
int font_cell_h(const FontFace* f);

/// The container a face's glyphs live in, and its end (glyph offsets past it are invalid).
const uint8_t* font_container(const FontFace* f, const uint8_t** end);
/// A glyph record (width byte, then rows) of code point cp in a container, or nullptr when the
/// page or the page's entry is 0, or the record lies at or past `end`.
const uint8_t* wef2_glyph(const uint8_t* container, const uint8_t* end, uint32_t cp);

/// Picks face and scale for a DPI: by nearest Terminus height in an embedded window, by the
/// Zudireve sizes while g_font_auto is 1, else only the native scale of the picked face.
void font_fit_dpi(int dpi);

}  // namespace term
