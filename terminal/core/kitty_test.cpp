/*
 * Feeds escape sequences to a test terminal and checks its answers, stored pixels, placements and
 * cursor, and also calls the PNG and zlib decoders directly. The inputs come from libpng and zlib,
 * or are built bit by bit where a library would need too much memory or would not write the wanted
 * stream. Most graphics tests follow one path: build the pixels, wrap them with `apc`, feed them,
 * then compare the answer and the terminal's state. The memory limits are shared by all terminals,
 * so tests that lower the budget set it back at the end.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/codec.h"
#include "test_util.h"

namespace {

std::string zlib(const std::string& data) {
  // compressBound gives the worst-case size. compress2 then sets `n` to the bytes really written,
  // and the string is cut to that.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 1);
  out.resize(n);
  return out;
}

// The defaults describe a 1×1 RGBA image with 8 bits per channel, so a test sets only what it is
// about. `trns_alpha` gives alpha values for the first palette entries, while `grey_key` with
// `key` makes one grey value transparent.
struct PngSpec {
  uint32_t w = 1, h = 1;
  int depth = 8, type = PNG_COLOR_TYPE_RGBA, interlace = PNG_INTERLACE_NONE;
  std::vector<png_color> palette;
  std::vector<png_byte> trns_alpha;
  bool grey_key = false;
  int key = 0;
  size_t idat_size = 8192;  // smaller buffers make several IDAT chunks
};

// libpng calls this for each piece of output; the io pointer is the string that make_png
// registered.
void png_out(png_structp p, png_bytep d, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
}

// Writes a PNG whose rows are given packed as libpng wants them.
std::string make_png(const PngSpec& s, const std::vector<std::string>& rows) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng reports errors by jumping back here, and the result is then an empty string.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return "";
  }
  png_set_write_fn(p, &out, png_out, nullptr);
  png_set_compression_buffer_size(p, s.idat_size);
  png_set_IHDR(p, info, s.w, s.h, s.depth, s.type, s.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(p, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trns_alpha.empty()) png_set_tRNS(p, info, s.trns_alpha.data(), static_cast<int>(s.trns_alpha.size()), nullptr);
  if (s.grey_key) {
    png_color_16 key{};
    key.gray = static_cast<png_uint_16>(s.key);
    png_set_tRNS(p, info, nullptr, 0, &key);
  }
  png_write_info(p, info);
  // An interlaced image takes several passes, and libpng wants every full row again in each of
  // them.
  int passes = s.interlace == PNG_INTERLACE_ADAM7 ? png_set_interlace_handling(p) : 1;
  for (int pass = 0; pass < passes; pass++) {
    for (const auto& r : rows) png_write_row(p, reinterpret_cast<png_const_bytep>(r.data()));
  }
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

// `px` is filled only when `rc` is 0, as RGBA with 4 bytes per pixel.
struct Decoded {
  int rc;
  int32_t w = 0, h = 0;
  std::string px;
};

Decoded decode(const std::string& png) {
  Decoded d{};
  uint8_t* px = nullptr;
  d.rc = rpng_decode(reinterpret_cast<const uint8_t*>(png.data()), png.size(), &d.w, &d.h, &px);
  if (d.rc == 0) d.px.assign(reinterpret_cast<char*>(px), static_cast<size_t>(d.w) * d.h * 4);
  free(px);
  return d;
}

// Returns the decoder's result for the given output limit; `out` is set only on success, and the
// buffer is freed either way.
int inflate_rc(const std::string& z, size_t limit, std::string* out = nullptr) {
  uint8_t* o = nullptr;
  size_t n = 0;
  int rc = rpng_inflate(reinterpret_cast<const uint8_t*>(z.data()), z.size(), &o, &n, limit);
  if (rc == 0 && out) out->assign(reinterpret_cast<char*>(o), n);
  free(o);
  return rc;
}

// Writes DEFLATE bits, first bit first; Huffman codes go in from their top bit.
struct BitWriter {
  std::string out;
  uint32_t acc = 0;
  int n = 0;
  // DEFLATE packs plain numbers from the lowest bit, so bits(2, 2) sends 0 and then 1, while
  // code(2, 2) sends 1 and then 0.
  void bits(uint32_t v, int count) {
    for (int i = 0; i < count; i++) push(v >> i & 1);
  }
  void code(uint32_t v, int len) {
    for (int i = len - 1; i >= 0; i--) push(v >> i & 1);
  }
  void push(uint32_t b) {
    // Each byte fills from bit 0 upwards and is written out once it has 8 bits.
    acc |= b << n;
    if (++n == 8) {
      out += static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  std::string done() {
    // The unused high bits of the last byte stay zero.
    if (n > 0) out += static_cast<char>(acc);
    return out;
  }
};

// A zlib stream of `size` zero bytes as dense as DEFLATE gets (two bits per 258 bytes), made
// by hand in one pass, so a test can have hundreds of megabytes for the cost of their
// compressed form. One dynamic block: literal 0, end of block and the length 258 are the only
// codes (1 bit for the length, 2 for the others), and distance 1 the only distance.
std::string zlibZeros(uint64_t size) {
  BitWriter w;
  // The two header bytes, read as one big-endian number, must be a multiple of 31: 0x78da is 30938
  // = 31 × 998.
  w.out = "\x78\xda";
  w.bits(1, 1);   // final block
  w.bits(2, 2);   // dynamic codes
  w.bits(29, 5);  // 286 literal/length codes
  w.bits(0, 5);   // 1 distance code
  w.bits(14, 4);  // 18 code-length codes, in the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
  // In the order given above, the entries that are not zero belong to the symbols 18 (length 1), 2
  // and 1 (length 2 each). Symbol 18 codes a run of zero lengths; 1 and 2 are those lengths
  // themselves.
  const int clen[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
  for (int l : clen) w.bits(static_cast<uint32_t>(l), 3);
  // Code-length codes: 18 is "0", 1 is "10", 2 is "11".
  auto zeros = [&](int run) {  // a run of 11..138 unused symbols
    w.code(0, 1);
    w.bits(static_cast<uint32_t>(run - 11), 7);
  };
  // The lengths from here on must add up to the announced 286 symbols: 1 + 138 + 117 + 1 + 28 + 1.
  // The single distance length follows them.
  w.code(3, 2);  // literal 0: length 2
  zeros(138);
  zeros(117);    // literals 1..255 unused
  w.code(3, 2);  // end of block: length 2
  zeros(28);     // lengths 257..284 unused
  w.code(2, 2);  // length 258 (symbol 285): length 1
  w.code(2, 2);  // distance 1: length 1
  // Literal/length codes: 285 is "0", literal 0 is "10", end of block "11"; distance 1 is "0".
  w.code(2, 2);
  // One zero has just gone out as a literal, because a match at distance 1 needs a byte to copy.
  // `size` must therefore be at least 1.
  uint64_t left = size - 1;
  // The two 0 bits are the length 258 and the distance 1, neither of which has extra bits. For a
  // size of 1000, 999 bytes are left: 3 matches cover 774 and 225 literals make up the rest.
  for (; left >= 258; left -= 258) w.code(0, 2);
  for (; left > 0; left--) w.code(2, 2);
  w.code(3, 2);
  std::string z = w.done();
  // In Adler-32 the low sum starts at 1 and zero bytes never change it; the high sum adds that 1
  // once per byte. So 1000 zeros give 0x03e80001, stored with the highest byte first.
  uint32_t adler = static_cast<uint32_t>(size % 65521) << 16 | 1;  // every byte is zero
  for (int i = 3; i >= 0; i--) z += static_cast<char>(adler >> (i * 8));
  return z;
}

// PNG stores its numbers with the highest byte first: 64 becomes 00 00 00 40.
std::string be32s(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; i--) s += static_cast<char>(v >> (i * 8));
  return s;
}

// The CRC covers the type and the data but not the length in front of them.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string td = type + data;
  uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size())));
  return be32s(static_cast<uint32_t>(data.size())) + td + be32s(crc);
}

// A w × h RGBA PNG of the given depth whose pixels are all zero; `idat_bytes` cuts the image
// data short.
std::string zeroPng(uint32_t w, uint32_t h, int depth, size_t idat_bytes = std::string::npos) {
  // Colour type 6 is RGBA; the three zeros are the compression method, the filter method and no
  // interlacing. The explicit length is needed because the literal contains zero bytes.
  std::string ihdr = be32s(w) + be32s(h) + static_cast<char>(depth) + std::string("\x06\x00\x00\x00", 4);
  // Each row has a filter byte before its pixels: 64×64 at 16 bits per channel makes (512 + 1) ×
  // 64 = 32832 bytes.
  uint64_t raw = (static_cast<uint64_t>(w) * 4 * depth / 8 + 1) * h;
  // The cut is made before the chunk is wrapped, so a shortened chunk still has a matching length
  // and CRC and only its zlib stream is incomplete.
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
         pngChunk("IDAT", zlibZeros(raw).substr(0, idat_bytes)) + pngChunk("IEND", "");
}

// Encodes the raw payload as base64 and leaves out the semicolon when there is none. Tests that
// split or break the base64 write the sequence by hand.
std::string apc(const std::string& keys, const std::string& payload = "") {
  return "\033_G" + keys + (payload.empty() ? "" : ";" + base::encodeBase64(payload)) + "\033\\";
}

}  // namespace

TEST(KittyTest, TransmitAndDisplay) {
  TestTerm tt;
  // The base64 text stands for the bytes 00 00 00 ff ff ff, one black and one white pixel. Stored
  // as RGBA they take 2 × 1 × 4 = 8 bytes, and two pixels in width fill a single cell.
  tt.feed("\033_Ga=T,f=24,s=2,v=1,i=5;AAAA////\033\\");
  EXPECT_EQ(tt.take(), "\033_Gi=5;OK\033\\");
  ASSERT_EQ(tt.t.gfx.nimages, 1);
  const GfxImage& im = tt.t.gfx.images[0];
  EXPECT_EQ(im.width, 2);
  EXPECT_EQ(im.height, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(im.pixels), 8), std::string("\0\0\0\xff\xff\xff\xff\xff", 8));
  ASSERT_EQ(tt.t.gfx.nplaces, 1);
  EXPECT_EQ(tt.t.gfx.places[0].cols, 1);
  EXPECT_EQ(tt.t.gfx.places[0].rows, 1);
  EXPECT_EQ(tt.t.cx, 1);
  EXPECT_EQ(tt.t.gfx.bytes, 8);
}

TEST(KittyTest, AnswersAndErrors) {
  // Sixteen bytes, exactly one 2×2 RGBA image, used both plain and compressed. Among the size
  // cases, a side of 16385 fails the side check, while 16384 × 16384 passes it and is then refused
  // for its total size.
  std::string rgba4(4 * 4, '\x7f');
  struct {
    std::string bytes, answer;
  } cases[] = {
      {"\033_Ga=T,f=24,s=2,v=1,i=5,q=1;AAAA////\033\\", ""},
      {"\033_Ga=T,f=24,s=2,v=1;AAAA////\033\\", ""},
      {"\033_Ga=T,f=24,s=2,v=1,i=0;AAAA////\033\\", ""},
      {"\033_Ga=t,t=f,i=3;AAAA\033\\", "\033_Gi=3;EINVAL:only t=d (direct) is supported\033\\"},
      {"\033_Ga=t,t=f,i=3,q=2;AAAA\033\\", ""},
      {"\033_Ga=p,i=99\033\\", "\033_Gi=99;ENOENT:no such image\033\\"},
      {"\033_Ga=t,f=32,s=16385,v=1,i=2;AAAA\033\\", "\033_Gi=2;EINVAL:bad size\033\\"},
      {"\033_Ga=t,f=32,s=2,v=2,i=2;AAAA\033\\", "\033_Gi=2;ENODATA:too little data\033\\"},
      {"\033_Ga=t,f=33,s=1,v=1,i=2;AAAA\033\\", "\033_Gi=2;EINVAL:unknown format\033\\"},
      {"\033_Ga=t,f=24,s=1,v=1,o=x,i=2;AAAA\033\\", "\033_Gi=2;EINVAL:unknown compression\033\\"},
      {"\033_Ga=t,f=24,s=1,v=1,o=z,i=2;AAAA\033\\", "\033_Gi=2;EINVAL:bad zlib data\033\\"},
      {"\033_Ga=t,f=24,s=1,v=1,i=2;AA*A\033\\", "\033_Gi=2;EINVAL:bad base64 or too large\033\\"},
      {"\033_Ga=t,f=100,i=2;AAAA\033\\", "\033_Gi=2;EBADPNG:cannot decode the PNG\033\\"},
      {"\033_Ga=x,i=2\033\\", "\033_Gi=2;EINVAL:unsupported action\033\\"},
      {"\033_Ga=t,f=32,s=16384,v=16384,i=2;AAAA\033\\", "\033_Gi=2;ENOMEM:out of memory\033\\"},
      {"\033_Ga=d,d=I,i=5\033\\", ""},
      {"\033_Ga=q,f=32,s=2,v=2,i=4;" + base::encodeBase64(rgba4) + "\033\\", "\033_Gi=4;OK\033\\"},
      {"\033_Ga=t,f=32,s=2,v=2,o=z,i=4;" + base::encodeBase64(zlib(rgba4)) + "\033\\", "\033_Gi=4;OK\033\\"},
  };
  for (auto& c : cases) {
    // Each case gets a fresh terminal, so no image or open transfer carries over to the next one.
    // The terminal must also pass term_check after a refused command.
    TestTerm tt;
    tt.feed(c.bytes);
    EXPECT_EQ(tt.take(), c.answer) << c.bytes.substr(0, 60);
    EXPECT_EQ(term_check(&tt.t), "");
  }
}

TEST(KittyTest, ChunkedTransfer) {
  TestTerm tt;
  // The 4×3 RGBA pixels are 48 bytes. Their 64 characters are split into 20, 24 and 20, all
  // multiples of four, as each chunk is decoded on its own.
  std::string px(4 * 3 * 4, '\x10');
  std::string b = base::encodeBase64(px);  // 64 characters: three chunks of whole groups
  tt.feed("\033_Ga=T,f=32,s=4,v=3,i=7,m=1;" + b.substr(0, 20) + "\033\\");
  tt.feed("\033_Gm=1;" + b.substr(20, 24) + "\033\\");
  // No answer may come before the last chunk. It then uses the id from the first chunk, as the
  // later ones carry only m.
  EXPECT_EQ(tt.take(), "");
  tt.feed("\033_Gm=0;" + b.substr(44) + "\033\\");
  EXPECT_EQ(tt.take(), "\033_Gi=7;OK\033\\");
  ASSERT_EQ(tt.t.gfx.nimages, 1);
  EXPECT_EQ(tt.t.gfx.images[0].id, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tt.t.gfx.images[0].pixels), px.size()), px);
  EXPECT_EQ(tt.t.gfx.nplaces, 1);
  EXPECT_EQ(tt.t.gfx.chunking, 0);
}

TEST(KittyTest, DeletePutAndWrite) {
  TestTerm tt;
  std::string px(2 * 2 * 4, '\0');
  tt.feed(apc("a=T,f=32,s=2,v=2,i=5", px));
  // The first placement has number 0 and this one has number 3, so it is added beside the first
  // instead of moving it.
  tt.feed(apc("a=p,i=5,p=3,C=1"));
  EXPECT_EQ(tt.take(), "\033_Gi=5;OK\033\\\033_Gi=5;OK\033\\");
  EXPECT_EQ(tt.t.gfx.nplaces, 2);
  // Write one pixel, then a rectangle one pixel past the right edge.
  int64_t stamp = tt.t.gfx.images[0].stamp;
  tt.feed(apc("a=f,i=5,f=32,s=1,v=1,x=1,y=1", "\x01\x02\x03\x04"));
  EXPECT_EQ(tt.take(), "\033_Gi=5;OK\033\\");
  EXPECT_GT(tt.t.gfx.images[0].stamp, stamp);
  // The pixel at x=1, y=1 is the fourth of the 2×2 image and starts at byte 12.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tt.t.gfx.images[0].pixels) + 12, 4), "\x01\x02\x03\x04");
  tt.feed(apc("a=f,i=5,f=32,s=2,v=1,x=1,y=0", std::string(8, '\x09')));
  EXPECT_EQ(tt.take(), "\033_Gi=5;EINVAL:the rectangle is outside the image\033\\");
  // Byte 4 starts the pixel at x=1, y=0, which does lie inside the image. It is still 0, so the
  // refused write did not copy even the part that would have fitted.
  EXPECT_EQ(tt.t.gfx.images[0].pixels[4], 0);
  // Takes away placement 3 only; the command after it removes the other one and frees the image.
  tt.feed(apc("a=d,d=i,i=5,p=3"));
  EXPECT_EQ(tt.t.gfx.nplaces, 1);
  tt.feed(apc("a=d,d=I,i=5"));
  EXPECT_EQ(tt.take(), "");
  EXPECT_EQ(tt.t.gfx.nimages, 0);
  EXPECT_EQ(tt.t.gfx.nplaces, 0);
  EXPECT_EQ(tt.t.gfx.bytes, 0);
}

TEST(KittyTest, CursorMovesUnlessAsked) {
  TestTerm tt;
  std::string px(16 * 40 * 4, '\0');  // 2 columns, 3 rows of 8×16 cells
  // The cursor sequence counts from 1, so 5;5 is row 4, column 4 here. C=1 keeps the cursor there.
  tt.feed("\033[5;5H" + apc("a=T,f=32,s=16,v=40,i=1,C=1", px));
  EXPECT_EQ(tt.t.cy, 4);
  EXPECT_EQ(tt.t.cx, 4);
  tt.feed(apc("a=T,f=32,s=16,v=40,i=2", px));
  // Three rows move the cursor down by two and two columns move it right by two, from 4 to 6 each.
  EXPECT_EQ(tt.t.cy, 6);
  EXPECT_EQ(tt.t.cx, 6);
  EXPECT_EQ(tt.t.gfx.places[1].rows, 3);
}

TEST(KittyTest, HugeRowCountEndsAtOnce) {
  TestTerm tt(20, 5);
  // The cursor starts on row 1 of 5 and has 99999998 moves to make: three reach the last row and
  // 99999995 scroll. Run one by one they would take far too long.
  tt.feed("top\r\n" + apc("a=T,f=24,s=2,v=1,i=5,r=99999999", std::string(6, '\x01')));
  EXPECT_EQ(tt.take(), "\033_Gi=5;OK\033\\");
  EXPECT_EQ(tt.t.cy, 4);
  EXPECT_EQ(tt.t.base_line, 99999998 - 3);  // three moves down, the rest are scrolls
  EXPECT_EQ(tt.t.hist_count, TERM_HIST);
  EXPECT_EQ(term_check(&tt.t), "");
}

TEST(KittyTest, ClearScreenKeepsScrolledPlacements) {
  TestTerm tt(20, 3);
  std::string px(8 * 16 * 4, '\0');
  tt.feed(apc("a=T,f=32,s=8,v=16,i=1", px) + "\r\n\r\n\r\n\r\n" + apc("a=T,f=32,s=8,v=16,i=2", px));
  ASSERT_EQ(tt.t.gfx.nplaces, 2);
  tt.feed("\033[2J");
  ASSERT_EQ(tt.t.gfx.nplaces, 1);
  EXPECT_EQ(tt.t.gfx.places[0].image, 1u);
}

TEST(KittyTest, BudgetEvictsTheOldest) {
  // The budget scaled down a hundredfold: two images of "100 MiB" exist, a third evicts the
  // older of the two first.
  gfxLimits().g_gfx_budget = GFX_BUDGET / 100;
  TestTerm tt;
  const int side = 512;  // 512 × 512 × 4 = 1 MiB
  // Compressed zeros keep each command short, although every image counts as a full 1 MiB against
  // the budget.
  std::string z = base::encodeBase64(zlib(std::string(static_cast<size_t>(side) * side * 4, '\0')));
  // With q=1 a success gives no answer, so the empty result checked after the loop means that no
  // command failed.
  for (int id = 1; id <= 3; id++) {
    tt.feed("\033_Ga=t,f=32,o=z,s=512,v=512,q=1,i=" + std::to_string(id) + ";" + z + "\033\\");
    if (id == 2) tt.feed("\033_Ga=p,i=1,q=1\033\\");  // placements do not keep an image alive
  }
  EXPECT_EQ(tt.take(), "");
  ASSERT_EQ(tt.t.gfx.nimages, 2);
  for (int i = 0; i < 2; i++) EXPECT_NE(tt.t.gfx.images[i].id, 1u);
  // The only placement belonged to image 1 and must have gone with it.
  EXPECT_EQ(tt.t.gfx.nplaces, 0);
  EXPECT_EQ(tt.t.gfx.bytes, 2ll << 20);
  // An image larger than the whole budget is refused before anything is decoded.
  tt.feed("\033_Ga=t,f=32,o=z,s=1024,v=1024,i=4;" + z + "\033\\");
  EXPECT_EQ(tt.take(), "\033_Gi=4;ENOMEM:out of memory\033\\");
  EXPECT_EQ(tt.t.gfx.nimages, 2);
  gfxLimits().g_gfx_budget = GFX_BUDGET;
}

TEST(KittyTest, ImagesLargerThanOneImageMayBeAreRefusedBeforeInflating) {
  // The hand-made streams are sound: a small zero image decodes.
  Decoded small = decode(zeroPng(64, 64, 16));
  ASSERT_EQ(small.rc, 0);
  EXPECT_EQ(small.px, std::string(64 * 64 * 4, '\0'));

  // 8192 × 8192 with 16-bit channels: about half a megabyte that asks for 512 MiB of image
  // data and 256 MiB of pixels. Cut short or whole, the header alone refuses it.
  const int side = 8192;
  std::string hostile = zeroPng(side, side, 16);
  ASSERT_LT(hostile.size(), 600u * 1024);
  // The side is chosen so that one pixel more crosses the limit: 2896 gives 33547264 bytes and
  // 2897 gives 33570436. The two asserts fail if the limit is changed without this number.
  uint32_t largest = 2896;  // 2896 × 2896 × 4 is just under one image's limit
  ASSERT_LE(int64_t{largest} * largest * 4, GFX_IMAGE_MAX);
  ASSERT_GT(int64_t{largest + 1} * (largest + 1) * 4, GFX_IMAGE_MAX);
  struct Case {
    std::string name, command;
  } cases[] = {
      {"hostile PNG", apc("a=T,f=100,i=1", hostile)},
      {"hostile PNG cut short", apc("a=T,f=100,i=1", zeroPng(side, side, 16, 64))},
      {"just over the limit, cut short", apc("a=T,f=100,i=1", zeroPng(largest + 1, largest + 1, 8, 64))},
      {"compressed raw pixels", apc("a=T,f=32,o=z,s=8192,v=8192,i=1", zlibZeros(uint64_t{side} * side * 4))},
  };
  for (const Case& c : cases) {
    TestTerm tt;
    tt.feed(c.command);
    // The streams that are cut short would fail as bad data if they were decoded, so this answer
    // shows that the size alone decided.
    EXPECT_EQ(tt.take(), "\033_Gi=1;ENOMEM:out of memory\033\\") << c.name;
    EXPECT_EQ(tt.t.gfx.nimages, 0) << c.name;
    EXPECT_EQ(tt.t.gfx.bytes, 0) << c.name;
  }
  // One image may be as large as the limit, or the terminal's whole budget when that is less.
  gfxLimits().g_gfx_budget = 512 * 512 * 4;
  // The budget is now exactly 1 MiB: a width of 512 needs 1048576 bytes and just fits, while 513
  // needs 1050624. The 16-bit source does not matter, since the 8-bit result is what counts.
  for (uint32_t w : {512u, 513u}) {
    TestTerm tt;
    tt.feed(apc("a=t,f=100,i=2", zeroPng(w, 512, 16)));
    EXPECT_EQ(tt.take(), w == 512 ? "\033_Gi=2;OK\033\\" : "\033_Gi=2;ENOMEM:out of memory\033\\") << w;
  }
  gfxLimits().g_gfx_budget = GFX_BUDGET;
}

TEST(KittyTest, PngThroughGraphics) {
  PngSpec s;
  std::string png = make_png(s, {std::string("\x0a\x14\x1e\x80", 4)});
  TestTerm tt;
  tt.feed(apc("a=t,f=100,i=9", png));
  EXPECT_EQ(tt.take(), "\033_Gi=9;OK\033\\");
  ASSERT_EQ(tt.t.gfx.nimages, 1);
  // The colour values come through unchanged next to an alpha of 0x80, so they are not multiplied
  // by it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tt.t.gfx.images[0].pixels), 4), "\x0a\x14\x1e\x80");
}

TEST(PngTest, Decoding) {
  // 1×1 RGBA, and the same with a broken CRC.
  std::string one = make_png(PngSpec{}, {std::string("\x01\x02\x03\x04", 4)});
  Decoded d = decode(one);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.px, "\x01\x02\x03\x04");
  std::string bad_crc = one;
  // The offset skips the 8-byte signature, the 8 bytes of length and type, and the 13 bytes of
  // header data. The decoder is expected to accept the image although this checksum no longer
  // matches.
  bad_crc[8 + 8 + 13] ^= 0x55;  // IHDR's CRC
  EXPECT_EQ(decode(bad_crc).rc, 0);

  PngSpec inter;
  inter.w = 4;
  inter.h = 4;
  inter.interlace = PNG_INTERLACE_ADAM7;
  // Interlaced images are refused, as are 4-bit grey ones and a width above 16384 in the cases
  // that follow.
  EXPECT_NE(decode(make_png(inter, std::vector<std::string>(4, std::string(16, 'x')))).rc, 0);

  PngSpec grey4;
  grey4.type = PNG_COLOR_TYPE_GRAY;
  grey4.depth = 4;
  EXPECT_NE(decode(make_png(grey4, {std::string(1, '\0')})).rc, 0);

  PngSpec wide;
  wide.w = 16385;
  wide.type = PNG_COLOR_TYPE_GRAY;
  EXPECT_NE(decode(make_png(wide, {std::string(16385, '\0')})).rc, 0);

  PngSpec pal;
  pal.w = 4;
  pal.type = PNG_COLOR_TYPE_PALETTE;
  pal.depth = 2;
  pal.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}};
  // Only palette entry 0 gets an alpha value; entries beyond the list are opaque.
  pal.trns_alpha = {0};
  // The byte 0x1b is 00 01 10 11 in binary, four 2-bit indices starting at the high bits.
  d = decode(make_png(pal, {std::string("\x1b", 1)}));  // indices 0 1 2 3
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.px, std::string("\x0a\x14\x1e\x00\x28\x32\x3c\xff\x46\x50\x5a\xff\x01\x02\x03\xff", 16));

  PngSpec grey;
  grey.w = 2;
  grey.type = PNG_COLOR_TYPE_GRAY;
  grey.grey_key = true;
  // Grey value 0 is the transparent one, so the first pixel gets alpha 0 and the second, 0x80,
  // stays opaque.
  grey.key = 0;
  d = decode(make_png(grey, {std::string("\x00\x80", 2)}));
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.px, std::string("\x00\x00\x00\x00\x80\x80\x80\xff", 8));

  PngSpec grey16;
  grey16.type = PNG_COLOR_TYPE_GRAY_ALPHA;
  grey16.depth = 16;
  // Of each 16-bit channel only the high byte is kept: grey 0x1234 becomes 0x12 in all three
  // colours, and alpha 0xabcd becomes 0xab.
  d = decode(make_png(grey16, {std::string("\x12\x34\xab\xcd", 4)}));
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.px, std::string("\x12\x12\x12\xab", 4));
}

TEST(PngTest, SeveralIdatChunksAndFilters) {
  PngSpec s;
  s.w = 64;
  s.h = 64;
  s.type = PNG_COLOR_TYPE_RGB;
  s.idat_size = 64;  // many small IDAT chunks
  std::vector<std::string> rows;
  std::string expect;
  for (uint32_t y = 0; y < s.h; y++) {
    std::string r;
    for (uint32_t x = 0; x < s.w; x++) {
      // Each channel follows its own pattern and wraps at 8 bits, so swapped channels or shifted
      // rows would show in the comparison. The expected pixels gain an opaque alpha byte.
      char px[3] = {static_cast<char>(x * 3 + y), static_cast<char>(x ^ y), static_cast<char>(y * 7)};
      r.append(px, 3);
      expect.append(px, 3);
      expect += '\xff';
    }
    rows.push_back(r);
  }
  std::string png = make_png(s, rows);
  int idats = 0;
  for (size_t p = 0; (p = png.find("IDAT", p)) != std::string::npos; p += 4) idats++;
  // Makes sure that the image data really was split, since otherwise the test would not cover
  // joining the chunks.
  EXPECT_GT(idats, 3);
  Decoded d = decode(png);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.px, expect);
}

TEST(ZlibTest, Streams) {
  std::string data;
  // The numbers repeat in a scattered order, which gives the stream both literals and matches.
  for (int i = 0; i < 5000; i++) data += "line " + std::to_string(i * 7919 % 1000) + "\n";
  std::string z = zlib(data);
  std::string out;
  ASSERT_EQ(inflate_rc(z, data.size(), &out), 0);
  EXPECT_EQ(out, data);
  EXPECT_NE(inflate_rc(z, data.size() - 1), 0);  // one byte over the limit fails
  // Bytes after the end of the stream are ignored.
  EXPECT_EQ(inflate_rc(z + "trailing", data.size()), 0);
  std::string adler = z;
  // The stream ends with its Adler-32 checksum. Unlike the CRC of a PNG chunk, it must match.
  adler.back() ^= 1;
  EXPECT_NE(inflate_rc(adler, data.size()), 0);
  // Ten bytes less takes away the 4-byte checksum and the end of the compressed data.
  EXPECT_NE(inflate_rc(z.substr(0, z.size() - 10), data.size()), 0);
  std::string method = z;
  // The low four bits of the first byte name the method, and 8 is the only one in use.
  method[0] = static_cast<char>((method[0] & 0xF0) | 7);
  EXPECT_NE(inflate_rc(method, data.size()), 0);
  // A preset dictionary is refused although the header check holds: 0x78bb is 30907 = 31 × 997.
  std::string dict = "\x78\xbb" + z.substr(2);  // FDICT set, still a multiple of 31
  EXPECT_NE(inflate_rc(dict, data.size()), 0);
  // A bare header without any block must fail too.
  EXPECT_NE(inflate_rc("\x78\x9c", 100), 0);
}

TEST(ZlibTest, StoredFixedAndDynamicBlocksInOneStream) {
  std::string a(3000, 'a'), b, c;
  for (int i = 0; i < 3000; i++) b += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 20000; i++) c += std::to_string(i % 97);
  z_stream s{};
  // A window of 15 bits gives zlib's own header and checksum, which rpng_inflate expects.
  deflateInit2(&s, 0, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);  // level 0: stored blocks
  // The room is the full uncompressed size and 1024 bytes more, so the output never has to be
  // drained between the calls.
  std::string out(a.size() + b.size() + c.size() + 1024, '\0');
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  auto put = [&](const std::string& part, int flush) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    s.avail_in = static_cast<uInt>(part.size());
    deflate(&s, flush);
  };
  // The full flush ends the block and leaves no input pending, so the new level and strategy apply
  // from the next part on. Each part thus gets its own kind of block within one stream.
  put(a, Z_FULL_FLUSH);
  deflateParams(&s, 6, Z_FIXED);  // fixed codes
  put(b, Z_FULL_FLUSH);
  deflateParams(&s, 9, Z_DEFAULT_STRATEGY);  // dynamic codes
  put(c, Z_FINISH);
  // total_out is read before deflateEnd and cuts the string to the bytes written.
  out.resize(s.total_out);
  deflateEnd(&s);
  std::string got;
  ASSERT_EQ(inflate_rc(out, 1 << 20, &got), 0);
  EXPECT_EQ(got, a + b + c);
}
