// Pictures in the terminal frame: the kitty graphics protocol's images drawn as textured quads
// over their cells through a cache of textures, and the picture cells of a browser page drawn
// on the cell grid in the scheme's colours, dithered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Term;
struct Cell;

namespace term {

/// One cached kitty texture. The owner is the `Term`'s serial, never its address: a new tab
/// at a reused address must not show a closed tab's picture.
struct KtexEntry {
  uint64_t owner = 0;
  uint32_t id = 0;
  int64_t version = 0;
  uint64_t last_use = 0;
  uint32_t tex = 0;  ///< 0: the entry is free
  int64_t bytes = 0;
};
inline constexpr int kKtexEntries = 32;
/// The pictures' textures and their memory limit.
struct PictureCache {
  KtexEntry g_ktex[kKtexEntries]{};
  uint64_t g_ktex_clock = 0;
  /// The most all cached textures may hold together (256 MiB; tests lower it). An image alone
  /// above it is not drawn.
  int64_t g_ktex_budget = 256ll << 20;
};
inline PictureCache& pictureCache() {
  static PictureCache s;
  return s;
}

/// Releases every cached texture (the device goes, or is lost).
void ktex_reset();
/// Draws the placements of the terminal's active screen that show in its frame, whose text
/// starts at pixel (ox, oy) with cells of cw x ch.
void kitty_draw(const Term* t, float ox, float oy, float cw, float ch);

/// One picture of a browser page: premultiplied RGBA pixels (none while loading or after a
/// failure), and the frame's quantised copy of it.
struct PagePicture {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  bool failed = false;
  std::vector<uint8_t> quant;  ///< palette indexes, dest_w x dest_h
  int dest_w = 0, dest_h = 0;
  uint32_t palette[18] = {};
  uint32_t background = 0;
};
/// The parts of a browser tab's page the frame reads: its pictures, numbered from 1, and in
/// native view the browser's own screen image.
struct BrowserPage {
  std::vector<PagePicture> pictures;
  bool linked = false;  ///< the page's link to the browser is set up
  std::u16string note;  ///< why no image comes, shown in the waiting text's place
  // The latest screen image: blue, green, red, alpha pixels, row after row; the serial changes
  // with every new image.
  std::vector<uint8_t> screen;
  int screen_w = 0, screen_h = 0;
  int64_t screen_serial = 0;
  // Written by the frame: the texture the image is uploaded into, the device it was made on
  // (its serial), its size and the serial last uploaded (-1: none).
  uint32_t tex = 0;
  uint64_t tex_device = 0;
  int tex_w = 0, tex_h = 0;
  int64_t uploaded_serial = -1;
};

/// The page frame's picture: the page's screen image at one page pixel per screen pixel from
/// the window's top left, cut at its W x H client edges; while there is none, a waiting text.
void page_image_draw(BrowserPage* page, int W, int H);
/// Releases the page's texture (the page closes).
void page_image_release(BrowserPage* page);

/// A picture cell's code point and attribute byte for picture n of cw x ch cells, at (px, py)
/// inside it.
uint32_t picture_cell_cp(int n, int cw, int ch);
uint8_t picture_cell_attr(int px, int py);
/// Draws a picture cell (wide mark bit 3) at column c, row r of a frame whose text starts at
/// (ox, oy) with cells of cw x ch pixels.
void picture_cell_draw(BrowserPage* page, const Cell& cell, int c, int r, float ox, float oy, int cw, int ch);

}  // namespace term
