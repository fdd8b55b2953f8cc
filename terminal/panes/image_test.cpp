/*
 * Checks the decoders against pictures made on the spot: halves paints the pixels, and png_of,
 * jpeg_of and webp_of encode them, while the GIF is a fixed byte array. One test decodes each
 * format and looks at single pixels; the other covers scaling and input that must be refused.
 * Colours are compared through near, since JPEG does not keep them exactly.
 */
#include "termpanes/image.h"

#include <gtest/gtest.h>

#include <string>
#include <zlib.h>

#include <turbojpeg.h>
#include <webp/encode.h>

namespace {

// A picture of w x h whose pixels are red on the left half and blue on the right.
std::vector<uint8_t> halves(uint32_t w, uint32_t h) {
  // The vector starts zeroed, so green, and the channels not set to 255 below, stay 0.
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = x < w / 2 ? 255 : 0;
      p[2] = x < w / 2 ? 0 : 255;
      p[3] = 255;
    }
  return px;
}

void be32(std::string& s, uint32_t v) {
  // Writes the high byte first, the order PNG uses for its numbers.
  for (int i = 3; i >= 0; i--) s += static_cast<char>((v >> (i * 8)) & 0xff);
}
// The length counts the data alone, while the checksum covers the type and the data; that is why
// the two are joined before crc32.
void chunk(std::string& s, const char* type, const std::string& data) {
  be32(s, static_cast<uint32_t>(data.size()));
  std::string td = std::string(type, 4) + data;
  s += td;
  be32(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()))));
}
std::string png_of(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  std::string raw;
  for (uint32_t y = 0; y < h; y++) {
    // Each PNG row starts with a filter byte, and 0 means the row's bytes are stored unfiltered.
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&rgba[size_t{y} * w * 4]), size_t{w} * 4);
  }
  // compressBound gives the worst case to allocate; compress then sets n to the size really used,
  // and the string is cut to it.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(n);
  std::string s = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // The explicit length keeps the zero bytes, at which a plain literal would end. With the two
  // sizes these make the 13 bytes of the header chunk.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(s, "IHDR", ihdr);
  chunk(s, "IDAT", z);
  chunk(s, "IEND", "");
  return s;
}
std::string jpeg_of(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long n = 0;
  EXPECT_EQ(
      tjCompress2(tj, rgba.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGBA, &out, &n, TJSAMP_444, 95, 0),
      0);
  std::string s(reinterpret_cast<char*>(out), n);
  // The library allocated the buffer, as out was null, so its own free function releases it after
  // the copy.
  tjFree(out);
  tjDestroy(tj);
  return s;
}
std::string webp_of(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  uint8_t* out = nullptr;
  size_t n =
      WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}
// 2x2: red, with a blue pixel at the lower right.
const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00,
                              0x00, 0x00, 0x00, 0xff, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                              0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x02, 0x02, 0x84, 0x53, 0x00, 0x3b};

// Lets each colour be off by up to 23 for JPEG's loss, but wants alpha at exactly 255.
bool near(const uint8_t* p, int r, int g, int b) {
  return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24 && p[3] == 255;
}

TEST(PageImage, EachFormatDecodesToItsPixels) {
  const auto px = halves(2, 2);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"png", png_of(2, 2, px)},
      {"jpeg", jpeg_of(2, 2, px)},
      {"webp", webp_of(2, 2, px)},
  };
  for (const Case& c : cases) {
    panes::Picture p;
    ASSERT_TRUE(panes::wic_decode(c.bytes, 512, true, p)) << c.name;
    EXPECT_EQ(p.width, 2u) << c.name;
    EXPECT_EQ(p.height, 2u) << c.name;
    EXPECT_TRUE(near(&p.pixels[0], 255, 0, 0)) << c.name;
    // Byte 4 is the second pixel of the top row, the first of the blue half.
    EXPECT_TRUE(near(&p.pixels[4], 0, 0, 255)) << c.name;
  }
  panes::Picture g;
  ASSERT_TRUE(panes::wic_decode(std::string_view(reinterpret_cast<const char*>(kGif), sizeof kGif), 0, false, g));
  EXPECT_EQ(g.width, 2u);
  EXPECT_TRUE(near(&g.pixels[0], 255, 0, 0));
  // Byte 12 is pixel 3, the lower right one of the 2 x 2 picture.
  EXPECT_TRUE(near(&g.pixels[12], 0, 0, 255));

  panes::Picture f;
  ASSERT_TRUE(panes::decode_frame(jpeg_of(2, 2, px), f));
  EXPECT_TRUE(near(&f.pixels[0], 0, 0, 255));  // BGRA: red's bytes the other way round
}

TEST(PageImage, LargePicturesAreScaledAndTooLargeOnesRefused) {
  panes::Picture p;
  ASSERT_TRUE(panes::wic_decode(png_of(1600, 400, halves(1600, 400)), 512, true, p));
  EXPECT_EQ(p.width, 512u);
  // The scale is 512 / 1600 = 0.32, and 400 * 0.32 = 128.
  EXPECT_EQ(p.height, 128u);
  EXPECT_EQ(p.natural_width, 1600u);
  EXPECT_TRUE(near(&p.pixels[0], 255, 0, 0));
  // The last target pixel of the top row averages source columns 1596.875 to 1600, all blue, just
  // as the first averages only red ones.
  EXPECT_TRUE(near(&p.pixels[511 * 4], 0, 0, 255));

  // A header over the caps is refused before anything is inflated or allocated for it.
  std::string huge = png_of(2, 2, halves(2, 2));
  // Offset 16 is where the header chunk's width and height begin, 4 bytes each, so only the
  // claimed size changes and the data stays that of a 2 x 2 picture.
  huge.replace(16, 8, std::string("\x00\x00\x50\x00\x00\x00\x00\x02", 8));  // 20480 wide
  std::string many = png_of(2, 2, halves(2, 2));
  // The product is 150,994,944 pixels.
  many.replace(16, 8, std::string("\x00\x00\x30\x00\x00\x00\x30\x00", 8));  // 12288 x 12288, over 64 Mpx
  const std::string jpeg = jpeg_of(2, 2, halves(2, 2));
  // The cases fail at different points: the empty string and the SVG match no magic, the bare PNG
  // signature is under 24 bytes, and the halved JPEG and the WebP cut to 20 bytes pass the magic
  // but fail in their decoders.
  const std::string cases[] = {huge,
                               many,
                               "",
                               "GIF89a",
                               "\x89PNG\r\n\x1a\n",
                               jpeg.substr(0, jpeg.size() / 2),
                               "<svg></svg>",
                               webp_of(2, 2, halves(2, 2)).substr(0, 20)};
  for (const std::string& c : cases) EXPECT_FALSE(panes::wic_decode(c, 512, true, p)) << c.size();
  // p held the 512 x 128 picture before the loop, so this shows that a refused input also clears
  // an earlier result.
  EXPECT_TRUE(p.pixels.empty());
}

}  // namespace
