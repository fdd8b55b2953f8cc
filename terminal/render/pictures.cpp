/*
 * Draws pictures in the terminal window by three routes: kitty protocol placements and a browser
 * page's screen image become textured quads, while pictures inside a text page are reduced to the
 * colour scheme and painted as solid runs. Placement textures live in a fixed table shared by all
 * terminals, bounded by its slots and a byte budget, and the least recently used go first. A page
 * keeps its own texture, tied to the serial of the device that made it. Both textured routes end
 * in one helper that flushes pending quads first, so pictures keep their place in the drawing
 * order.
 */
#include "render/pictures.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "render/device.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/quads.h"
#include "term/gfx.h"
#include "term/term.h"

namespace term {

namespace {

// Emptying the entry sets its tex to 0, which is what marks a slot as free. Without a device the
// handle is only dropped.
void release(KtexEntry& e) {
  if (e.tex && gpuState().g_device) gpuState().g_device->image_free(e.tex);
  e = KtexEntry{};
}

// Leaves out `except`, the slot about to be filled, so the sum is what the other textures hold.
int64_t cached_bytes(const KtexEntry* except) {
  int64_t n = 0;
  for (const KtexEntry& e : pictureCache().g_ktex)
    if (&e != except && e.tex) n += e.bytes;
  return n;
}

// The texture of an image of `owner`, made (or remade for a new version) on first use; 0 when
// it cannot be had.
uint32_t texture_for(uint64_t owner, const GfxImage& img) {
  KtexEntry* hit = nullptr;
  for (KtexEntry& e : pictureCache().g_ktex)
    if (e.tex && e.owner == owner && e.id == img.id) hit = &e;
  // The same stamp means unchanged pixels, so only the use clock moves. A different stamp remakes
  // the texture in the same slot, and an image never holds two.
  if (hit && hit->version == img.stamp) {
    hit->last_use = ++pictureCache().g_ktex_clock;
    return hit->tex;
  }
  // Widened before multiplying: 16384 x 16384 x 4 is 1 GiB, and larger sizes could overflow an int
  // before the check below rejects them.
  const int64_t bytes = int64_t(img.width) * img.height * 4;
  if (!img.pixels || img.width < 1 || img.height < 1 || img.width > 16384 || img.height > 16384 ||
      bytes > pictureCache().g_ktex_budget)
    return 0;
  KtexEntry* slot = hit;
  if (slot) {
    release(*slot);
  } else {
    for (KtexEntry& e : pictureCache().g_ktex)
      if (!e.tex) {
        slot = &e;
        break;
      }
    // No free slot: the one with the lowest last_use is given up, even if the byte budget has
    // room.
    if (!slot) {
      slot = &pictureCache().g_ktex[0];
      for (KtexEntry& e : pictureCache().g_ktex)
        if (e.last_use < slot->last_use) slot = &e;
      release(*slot);
    }
  }
  // Within the budget: the least recently used others go first.
  while (cached_bytes(slot) + bytes > pictureCache().g_ktex_budget) {
    KtexEntry* oldest = nullptr;
    for (KtexEntry& e : pictureCache().g_ktex)
      if (&e != slot && e.tex && (!oldest || e.last_use < oldest->last_use)) oldest = &e;
    if (!oldest) break;
    release(*oldest);
  }
  const uint32_t tex = gpuState().g_device->image_make(img.width, img.height, img.pixels);
  // The slot was already released, so a failure leaves it empty and the next draw tries again.
  if (!tex) return 0;
  *slot = KtexEntry{owner, img.id, img.stamp, ++pictureCache().g_ktex_clock, tex, bytes};
  return tex;
}

uint16_t tex_coord(float f) { return uint16_t(std::clamp(f * 4096.0f + 0.5f, 0.0f, 65534.0f)); }

// One textured quad between the pending ones: white at the drawing opacity, so the picture's
// own alpha blends it over what lies below.
void image_quad(uint32_t tex, int x0, int y0, int x1, int y1, uint16_t u0, uint16_t v0, uint16_t u1, uint16_t v1) {
  // Quads queued earlier must reach the device before this direct draw, or they would end up on
  // top of the picture.
  r_flush();
  const QuadInstance q{
      int16_t(x0), int16_t(y0), int16_t(x1), int16_t(y1),
      u0,          v0,          u1,          v1,
      255,         255,         255,         uint8_t(std::clamp(drawPen().g_draw_alpha * 255.0f + 0.5f, 0.0f, 255.0f))};
  gpuState().g_device->draw_image(tex, q);
}

// Only drops the handle. A caller whose device still owns the texture has to free it first.
void forget_page_texture(BrowserPage& p) {
  p.tex = 0;
  p.tex_device = 0;
  p.tex_w = p.tex_h = 0;
}

// The 4 x 4 ordered dither.
constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// Scales the picture to dest_w x dest_h and stores one palette index per point: 0 to 15 the scheme
// colours, 16 background, 17 foreground. On unusable input it returns false with quant empty,
// which the drawing code reads as no picture.
bool quantise(PagePicture& p, int dest_w, int dest_h, const uint32_t pal[18]) {
  p.quant.clear();
  p.dest_w = p.dest_h = 0;
  if (p.pixels.empty() || p.width < 1 || p.height < 1 || p.pixels.size() < size_t(p.width) * size_t(p.height) * 4)
    return false;
  // Index for fully transparent points: the first scheme colour equal to the background, else 16.
  // They skip the dither, so clear areas stay flat.
  int t = 16;
  for (int i = 0; i < 16; i++)
    if (pal[i] == pal[16]) {
      t = i;
      break;
    }
  p.quant.resize(size_t(dest_w) * size_t(dest_h));
  const int bg[3] = {int(pal[16] >> 16 & 255), int(pal[16] >> 8 & 255), int(pal[16] & 255)};
  for (int y = 0; y < dest_h; y++)
    for (int x = 0; x < dest_w; x++) {
      // Nearest source pixel, rounded down, so it stays inside the picture: width 4 onto 24 points
      // maps x = 23 to 92 / 24 = 3.
      const int sx = int(int64_t(p.width) * x / dest_w), sy = int(int64_t(p.height) * y / dest_h);
      const uint8_t* s = &p.pixels[(size_t(sy) * size_t(p.width) + size_t(sx)) * 4];
      uint8_t& out = p.quant[size_t(y) * size_t(dest_w) + size_t(x)];
      if (s[3] == 0) {
        out = uint8_t(t);
        continue;
      }
      int v[3];
      for (int k = 0; k < 3; k++)
        v[k] = std::clamp(s[k] + bg[k] * (255 - s[3]) / 255 + 4 * kBayer[y % 4][x % 4] - 30, 0, 255);
      int best = 0;
      long long best_d = -1;
      for (int i = 0; i < 18; i++) {
        const long long dr = v[0] - int(pal[i] >> 16 & 255), dg = v[1] - int(pal[i] >> 8 & 255),
                        db = v[2] - int(pal[i] & 255);
        // Squared distance weighted 3:6:1 for red, green and blue. On a tie the lower index wins.
        const long long d = 3 * dr * dr + 6 * dg * dg + db * db;
        if (best_d < 0 || d < best_d) best = i, best_d = d;
      }
      out = uint8_t(best);
    }
  p.dest_w = dest_w;
  p.dest_h = dest_h;
  std::copy(pal, pal + 18, p.palette);
  p.background = pal[16];
  return true;
}

}  // namespace

// Call it while the device that made the textures is still set, as gfx_release does; afterwards
// the handles would be dropped without being freed.
void ktex_reset() {
  for (KtexEntry& e : pictureCache().g_ktex) release(e);
}

void kitty_draw(const Term* t, float ox, float oy, float cw, float ch) {
  if (!t || !gpuState().g_device || quadList().g_chrome_capture) return;
  const GfxState& g = t->gfx;
  const int64_t top = t->base_line - t->view;
  const int cols = t->cols, rows = t->rows;
  for (int i = 0; i < g.nplaces; i++) {
    const GfxPlacement& p = g.places[i];
    if (p.screen != t->alt || p.cols < 1 || p.rows < 1) continue;
    // Placement lines are absolute, like `top`, the first visible line. Those with no row in view
    // are skipped.
    if (!(p.line + p.rows > top && p.line < top + rows)) continue;
    const GfxImage* img = nullptr;
    for (int k = 0; k < g.nimages; k++)
      if (g.images[k].id == p.image) img = &g.images[k];
    if (!img || p.col >= cols) continue;
    float x0 = float(p.col) * cw, x1 = float(p.col + p.cols) * cw, fx = 1;
    // Cut at the right edge: 8 columns from column 35 of 40 show 5, so fx is 5/8 and the texture
    // is cut by the same share.
    if (p.col + p.cols > cols) {
      fx = float(cols - p.col) / float(p.cols);
      x1 = float(cols) * cw;
    }
    const float y = float(p.line - top) * ch, hp = float(p.rows) * ch;
    const float y0 = std::max(0.0f, y), y1 = std::min(float(rows) * ch, y + hp);
    // Visible share of the height: two 24-pixel rows starting one line above the top give y = -24,
    // hp = 48, so fy0 = 0.5 and the lower half shows.
    const float fy0 = (y0 - y) / hp, fy1 = (y1 - y) / hp;
    const float W = float(img->width), H = float(img->height);
    const float u0 = float(p.src_x) / W, v0 = float(p.src_y) / H;
    // A source width or height of 0 means up to the image's far edge.
    const float ue = p.src_w ? float(p.src_x + p.src_w) / W : 1, ve = p.src_h ? float(p.src_y + p.src_h) / H : 1;
    const float du = ue - u0, dv = ve - v0;
    const uint32_t tex = texture_for(t->serial, *img);
    if (!tex) continue;
    image_quad(tex, int(ox + x0), int(oy + y0), int(ox + x1), int(oy + y1), tex_coord(u0), tex_coord(v0 + fy0 * dv),
               tex_coord(u0 + fx * du), tex_coord(v0 + fy1 * dv));
  }
}

void page_image_draw(BrowserPage* page, int W, int H) {
  const int w = page ? page->screen_w : 0, h = page ? page->screen_h : 0;
  const bool image = page && w > 0 && h > 0 && page->screen.size() >= size_t(w) * size_t(h) * 4;
  if (image && gpuState().g_device) {
    BrowserPage& p = *page;
    // A texture of a device that is gone went with it: forgotten, never freed through another.
    if (p.tex && p.tex_device != gpuState().g_device->serial) forget_page_texture(p);
    if (p.tex && (p.tex_w != w || p.tex_h != h)) {
      gpuState().g_device->image_free(p.tex);
      forget_page_texture(p);
    }
    if (!p.tex) {
      p.tex = gpuState().g_device->stream_image_make(w, h);
      if (p.tex) {
        p.tex_device = gpuState().g_device->serial;
        p.tex_w = w;
        p.tex_h = h;
      }
      // No serial matches a new texture yet, so the image is uploaded below even if it was already
      // sent to an old one.
      p.uploaded_serial = -1;
    }
    if (p.tex) {
      if (p.screen_serial != p.uploaded_serial) {
        // A failed write keeps the previous image until the browser delivers a newer one.
        gpuState().g_device->stream_image_write(p.tex, w, h, p.screen.data());
        p.uploaded_serial = p.screen_serial;
      }
      // Shown one pixel per pixel, never scaled: an image 600 wide in a 480 window samples up to
      // 480 * 4096 / 600 = 3276.
      const int u1 = w < W ? 4096 : int(double(W) * 4096.0 / w), v1 = h < H ? 4096 : int(double(H) * 4096.0 / h);
      image_quad(p.tex, 0, 0, std::min(w, W), std::min(h, H), 0, 0, uint16_t(u1), uint16_t(v1));
      return;
    }
  }
  const float cw = float(font_cell_w(fontState().g_cf)), ch = float(font_cell_h(fontState().g_cf));
  // Why no image comes: a few lines of 40 cells, clear of a side panel on the right.
  if (page && !page->note.empty()) {
    layout_text(page->note.c_str(), cw, 3 * ch, 40 * cw, 4, int(lookState().g_look.faint));
    return;
  }
  // The box is 20 cells wide, or as wide as the text where that is wider, so the text is never
  // cut short.
  const std::u16string_view text = page && page->linked ? u"Rendering Chrome\u2026" : u"Connecting to Chrome\u2026";
  layout_text(text.data(), cw, 3 * ch, float(std::max<size_t>(20, text.size())) * cw, 1, int(lookState().g_look.faint));
}

void page_image_release(BrowserPage* page) {
  if (!page || !page->tex) return;
  if (gpuState().g_device && page->tex_device == gpuState().g_device->serial)
    gpuState().g_device->image_free(page->tex);
  forget_page_texture(*page);
  page->uploaded_serial = -1;
}

// Packs the 1-based picture number and the picture's size in cells into one byte each: (1, 2, 1)
// gives 0x010201. picture_cell_draw unpacks it.
uint32_t picture_cell_cp(int n, int cw, int ch) {
  return uint32_t(n & 255) | uint32_t(cw & 255) << 8 | uint32_t(ch & 255) << 16;
}
// The cell's position within its picture: 5 bits for the column, 3 for the row, so (3, 2) gives 3
// + 64 = 67.
uint8_t picture_cell_attr(int px, int py) { return uint8_t((px & 31) | (py & 7) << 5); }

void picture_cell_draw(BrowserPage* page, const Cell& cell, int c, int r, float ox, float oy, int cw, int ch) {
  if (!page) return;
  const int n = int(cell.cp & 255), cwp = int(cell.cp >> 8 & 255), chp = int(cell.cp >> 16 & 255);
  const int px = cell.attr & 31, py = cell.attr >> 5 & 7;
  // Cell contents are checked before use, as n indexes the page's pictures. The 8-row limit
  // matches the 3 row bits of the attribute.
  if (n < 1 || n > int(page->pictures.size()) || n > 31 || cwp < 1 || cwp > 24 || chp < 1 || chp > 8) return;
  PagePicture& pic = page->pictures[size_t(n - 1)];
  // Works in points, k pixels on a side, so a 24-pixel cell at scale 2 is 12 points wide.
  const int k = std::max(1, fontState().g_scale), pw = cw / k, ph = ch / k;
  const int dest_w = cwp * pw, dest_h = chp * ph;
  uint32_t pal[18];
  for (int i = 0; i < 16; i++) pal[i] = lookState().g_shown ? lookState().g_shown->colors[i] : lookState().PAL[i];
  pal[16] = lookState().g_look.background;
  pal[17] = lookState().g_look.foreground;
  // A new cell size or any changed colour quantises again. The pixels are not compared, so
  // replacing them also takes clearing quant.
  const bool cached = !pic.quant.empty() && pic.dest_w == dest_w && pic.dest_h == dest_h &&
                      pic.background == lookState().g_look.background && std::equal(pal, pal + 18, pic.palette);
  if (!cached && !quantise(pic, dest_w, dest_h, pal)) pic.quant.clear();
  const float x = ox + float(c * cw), y = oy + float(r * ch);
  if (pic.quant.empty()) {
    // Only the picture's top left cell writes the placeholder; otherwise every cell would repeat
    // it.
    if (px == 0 && py == 0)
      layout_text(pic.failed ? u"[img]" : u"[\u2026]", x, y, float(std::min(cwp, 5) * cw), 1,
                  int(lookState().g_look.outline));
    return;
  }
  if (px >= cwp || py >= chp) return;
  for (int j = 0; j < ph; j++) {
    const uint8_t* row = &pic.quant[size_t(py * ph + j) * size_t(dest_w) + size_t(px * pw)];
    // Neighbouring points of one colour merge into a single rectangle: indices 1 1 1 4 make two
    // fills instead of four.
    for (int i = 0; i < pw;) {
      int e = i + 1;
      while (e < pw && row[e] == row[i]) e++;
      fill_rect(x + float(i * k), y + float(j * k), x + float(e * k), y + float((j + 1) * k), int(pic.palette[row[i]]),
                1);
      i = e;
    }
  }
}

}  // namespace term
