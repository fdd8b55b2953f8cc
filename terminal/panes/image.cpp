/*
 * Turns the bytes of a PNG, JPEG, WebP or GIF picture into a Picture of 4 bytes a pixel.
 * wic_decode picks the decoder by the leading bytes, then notes the natural size, premultiplies on
 * request and scales down, in that order. decode_frame takes JPEG alone, gives BGRA and keeps the
 * size. The decoders check the size with fits before they make room for pixels, and may leave the
 * output half filled when they fail; the two public functions empty it then.
 */
#include "termpanes/image.h"

#include <cstdlib>
#include <cstring>

#include <gif_lib.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include "term/gfx.h"

namespace panes {

namespace {

// Arguments are 64-bit so that the product does not wrap once both sides are within their cap. A
// negative int cast by a caller becomes a huge value and fails the side check.
bool fits(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= kImageMaxSide && h <= kImageMaxSide && w * h <= kImageMaxPixels;
}

// substr stops at the end of the data, so input shorter than the magic compares unequal instead of
// being read past its end.
bool starts(std::string_view b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }

bool png(std::string_view b, Picture& out) {
  // The PNG header says the size: a picture over the caps is refused before it is inflated.
  if (b.size() < 24) return false;
  const auto* u = reinterpret_cast<const uint8_t*>(b.data());
  // Width and height are big-endian at bytes 16 and 20, after the 8-byte signature and the first
  // chunk's length and type. Each byte is widened first, because shifting a promoted int by 24
  // could reach its sign bit.
  const uint32_t w = (uint32_t{u[16]} << 24) | (uint32_t{u[17]} << 16) | (uint32_t{u[18]} << 8) | u[19];
  const uint32_t h = (uint32_t{u[20]} << 24) | (uint32_t{u[21]} << 16) | (uint32_t{u[22]} << 8) | u[23];
  if (!fits(w, h)) return false;
  int32_t pw = 0, ph = 0;
  uint8_t* px = nullptr;
  if (rpng_decode(u, b.size(), &pw, &ph, &px) != 0 || !px) return false;
  out.width = static_cast<uint32_t>(pw);
  out.height = static_cast<uint32_t>(ph);
  // The pixels are copied because the decoder's buffer is released with free, while the Picture
  // holds a vector.
  out.pixels.assign(px, px + size_t{out.width} * out.height * 4);
  free(px);
  return true;
}

// The format sets the byte order of the output: RGBA for pictures, BGRA for frames.
bool jpeg(std::string_view b, int format, Picture& out) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return false;
  int w = 0, h = 0, sub = 0, colours = 0;
  auto* src = reinterpret_cast<const unsigned char*>(b.data());
  bool ok = tjDecompressHeader3(tj, src, static_cast<unsigned long>(b.size()), &w, &h, &sub, &colours) == 0 &&
            fits(static_cast<uint64_t>(w), static_cast<uint64_t>(h));
  if (ok) {
    out.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    // A pitch of 0 means rows packed without padding, which matches the w * h * 4 buffer. Failure
    // falls through, so the handle is destroyed on that path too.
    ok = tjDecompress2(tj, src, static_cast<unsigned long>(b.size()), out.pixels.data(), w, 0, h, format, 0) == 0;
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
  }
  tjDestroy(tj);
  return ok;
}

bool webp(std::string_view b, Picture& out) {
  int w = 0, h = 0;
  auto* src = reinterpret_cast<const uint8_t*>(b.data());
  if (!WebPGetInfo(src, b.size(), &w, &h) || !fits(static_cast<uint64_t>(w), static_cast<uint64_t>(h))) return false;
  out.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // Decodes straight into the vector, with a stride of w * 4 bytes; the buffer's size is passed so
  // the library can refuse one that is too small.
  if (!WebPDecodeRGBAInto(src, b.size(), out.pixels.data(), out.pixels.size(), w * 4)) return false;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  return true;
}

// The read position in the GIF's bytes. giflib keeps a pointer to it in UserData, so it must
// outlive the open file.
struct GifSource {
  std::string_view bytes;
  size_t at = 0;
};

int gif_read(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<GifSource*>(g->UserData);
  // The position never passes the end, so the subtraction cannot wrap. At the end of the data the
  // count is short or 0, which giflib takes as a read error.
  const size_t take = std::min(static_cast<size_t>(n), s->bytes.size() - s->at);
  memcpy(buf, s->bytes.data() + s->at, take);
  s->at += take;
  return static_cast<int>(take);
}

bool gif(std::string_view b, Picture& out) {
  GifSource src{b, 0};
  int err = 0;
  GifFileType* g = DGifOpen(&src, gif_read, &err);
  if (!g) return false;
  bool ok = fits(static_cast<uint64_t>(g->SWidth), static_cast<uint64_t>(g->SHeight)) && DGifSlurp(g) == GIF_OK &&
            g->ImageCount > 0;
  if (ok) {
    const SavedImage& f = g->SavedImages[0];
    // A frame's own colour map goes before the file's shared one; with neither, the picture is
    // refused below.
    const ColorMapObject* map = f.ImageDesc.ColorMap ? f.ImageDesc.ColorMap : g->SColorMap;
    GraphicsControlBlock gcb{};
    // Set beforehand because a frame may have no graphics control block; the value then matches no
    // index and no pixel is skipped as transparent.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    (void)DGifSavedExtensionToGCB(g, 0, &gcb);
    const int w = g->SWidth, h = g->SHeight;
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
    // The canvas starts as transparent black, so whatever the first frame doesn't cover or marks
    // transparent keeps alpha 0.
    out.pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    const GifImageDesc& d = f.ImageDesc;
    ok = map != nullptr;
    for (int y = 0; ok && y < d.Height; y++) {
      for (int x = 0; x < d.Width; x++) {
        const int px = d.Left + x, py = d.Top + y;
        // A frame has its own offset and size and may reach outside the canvas; those pixels are
        // dropped.
        if (px < 0 || py < 0 || px >= w || py >= h) continue;
        const int idx = f.RasterBits[static_cast<size_t>(y) * static_cast<size_t>(d.Width) + static_cast<size_t>(x)];
        // An index beyond the colour map is left transparent rather than read past the map's end.
        if (idx == gcb.TransparentColor || idx >= map->ColorCount) continue;
        uint8_t* p = &out.pixels[(static_cast<size_t>(py) * static_cast<size_t>(w) + static_cast<size_t>(px)) * 4];
        p[0] = map->Colors[idx].Red;
        p[1] = map->Colors[idx].Green;
        p[2] = map->Colors[idx].Blue;
        p[3] = 255;
      }
    }
  }
  DGifCloseFile(g, &err);
  return ok;
}

// Each target pixel is the average of the source area it covers, weighted by how much of each
// source pixel lies inside it.
void scale_down(Picture& p, uint32_t max_side) {
  // A max_side of 0 means no limit, and smaller pictures are never enlarged.
  if (!max_side || (p.width <= max_side && p.height <= max_side)) return;
  const double f = static_cast<double>(max_side) / std::max(p.width, p.height);
  // Rounds to the nearest pixel but keeps at least one: 2000 x 1 with a limit of 512 gives a
  // height of 0.256, which would round to 0.
  const uint32_t tw = std::max<uint32_t>(1, static_cast<uint32_t>(p.width * f + 0.5));
  const uint32_t th = std::max<uint32_t>(1, static_cast<uint32_t>(p.height * f + 0.5));
  std::vector<uint8_t> dst(size_t{tw} * th * 4);
  const double sx = static_cast<double>(p.width) / tw, sy = static_cast<double>(p.height) / th;
  for (uint32_t ty = 0; ty < th; ty++) {
    const double y0 = ty * sy, y1 = y0 + sy;
    for (uint32_t tx = 0; tx < tw; tx++) {
      const double x0 = tx * sx, x1 = x0 + sx;
      double acc[4] = {0, 0, 0, 0}, area = 0;
      for (uint32_t y = static_cast<uint32_t>(y0); y < p.height && y < y1; y++) {
        // The overlap of the source row with the target's span. At 3.125 source pixels to one,
        // target 1 covers 3.125 to 6.25, so pixels 3 to 6 weigh 0.875, 1, 1 and 0.25.
        const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        for (uint32_t x = static_cast<uint32_t>(x0); x < p.width && x < x1; x++) {
          const double wx = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
          const uint8_t* s = &p.pixels[(size_t{y} * p.width + x) * 4];
          const double w = wx * wy;
          for (int c = 0; c < 4; c++) acc[c] += s[c] * w;
          area += w;
        }
      }
      uint8_t* d = &dst[(size_t{ty} * tw + tx) * 4];
      // Divides by the area really summed, so a span cut off at the picture's edge still gives a
      // true average.
      for (int c = 0; c < 4; c++) d[c] = static_cast<uint8_t>(area > 0 ? acc[c] / area + 0.5 : 0);
    }
  }
  p.pixels = std::move(dst);
  p.width = tw;
  p.height = th;
}

}  // namespace

bool wic_decode(std::string_view bytes, uint32_t max_side, bool premultiplied, Picture& out) {
  out = {};
  if (bytes.size() > kImageMaxBytes) return false;
  bool ok = false;
  if (starts(bytes, "\x89PNG\r\n\x1a\n")) ok = png(bytes, out);
  else if (starts(bytes, "\xff\xd8\xff")) ok = jpeg(bytes, TJPF_RGBA, out);
  else if (starts(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") ok = webp(bytes, out);
  else if (starts(bytes, "GIF87a") || starts(bytes, "GIF89a")) ok = gif(bytes, out);
  if (!ok) {
    out = {};
    return false;
  }
  // Taken before scaling, so callers can still learn the picture's full size.
  out.natural_width = out.width;
  out.natural_height = out.height;
  // Must come before scale_down. Adding 127 rounds to the nearest value: 200 at alpha 128 gives
  // 25727 / 255, so 100, and alpha 255 leaves a colour as it was.
  if (premultiplied) {
    // Averaging straight colours would let transparent pixels' colour bleed in.
    for (size_t i = 0; i < out.pixels.size(); i += 4)
      for (int c = 0; c < 3; c++)
        out.pixels[i + c] = static_cast<uint8_t>((out.pixels[i + c] * out.pixels[i + 3] + 127) / 255);
  }
  scale_down(out, max_side);
  return true;
}

bool decode_frame(std::string_view bytes, Picture& out) {
  out = {};
  // The checks run left to right, so data that is too long or not JPEG never reaches the decoder.
  if (bytes.size() > kImageMaxBytes || !starts(bytes, "\xff\xd8\xff") || !jpeg(bytes, TJPF_BGRA, out)) {
    out = {};
    return false;
  }
  out.natural_width = out.width;
  out.natural_height = out.height;
  return true;
}

}  // namespace panes
