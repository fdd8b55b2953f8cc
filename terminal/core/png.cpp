// The terminal's own PNG reader and zlib inflater (RFC 1950 / 1951) for kitty images. Sizes
// are computed in 64 bits and bounded before anything is allocated. A PNG's image data is
// inflated through a 32 KiB window straight into its 8-bit RGBA rows, so a 16-bit image never
// exists at full precision in memory.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "term/gfx.h"

namespace {

constexpr int kMaxBits = 15;
// Codes up to this many bits are looked up in one step; longer ones go bit by bit.
constexpr int kFastBits = 9;
constexpr size_t kWindow = 32768;           // the farthest a DEFLATE distance reaches
constexpr size_t kSinkBuffer = 256 * 1024;  // window plus room for a stored block and a match

struct Huffman {
  short count[kMaxBits + 1];
  short symbol[288];
  uint16_t fast[1 << kFastBits];  // symbol << 4 | length, indexed by the next bits; 0: go slowly
};

// Where inflated bytes go when they are not all kept: a PNG's rows.
struct Sink {
  virtual bool take(const uint8_t* p, size_t n) = 0;

 protected:
  ~Sink() = default;
};

struct Stream {
  const uint8_t* in;
  size_t inlen;
  size_t incnt;
  uint32_t bitbuf;
  int bitcnt;
  bool err;  // ran out of input
  uint8_t* out;
  size_t outlen, outcap;  // bytes held in `out` (all of them without a sink, else the window)
  size_t passed;          // bytes of `out` already given to the sink and the checksum
  uint64_t total, limit;  // bytes produced so far, and at most
  uint32_t adler_a, adler_b;
  Sink* sink;
};

constexpr short rpng_lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr short rpng_lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr short rpng_dbase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                  33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr short rpng_dext[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr short kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

int bits(Stream* s, int need) {
  uint32_t val = s->bitbuf;
  while (s->bitcnt < need) {
    if (s->incnt == s->inlen) {
      s->err = true;
      return 0;
    }
    val |= static_cast<uint32_t>(s->in[s->incnt++]) << s->bitcnt;
    s->bitcnt += 8;
  }
  s->bitbuf = need == 32 ? 0 : val >> need;
  s->bitcnt -= need;
  return static_cast<int>(val & ((1u << need) - 1));
}

// Gives back the whole bytes read ahead into the bit buffer and drops the rest of the
// current byte: what a stored block and the checksum start from.
void align(Stream* s) {
  s->incnt -= static_cast<size_t>(s->bitcnt / 8);
  s->bitbuf = 0;
  s->bitcnt = 0;
}

void adler_step(uint32_t* a_io, uint32_t* b_io, const uint8_t* p, size_t n) {
  uint32_t a = *a_io, b = *b_io;
  while (n > 0) {
    size_t k = std::min<size_t>(n, 5552);
    n -= k;
    for (; k >= 8; k -= 8, p += 8) {  // eight at a time: the compiler unrolls it
      for (int j = 0; j < 8; j++) {
        a += p[j];
        b += a;
      }
    }
    for (; k > 0; k--) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  *a_io = a;
  *b_io = b;
}

// Passes the bytes not yet passed on to the checksum and the sink; with a sink, keeps only
// the window in `out`.
bool pass_on(Stream* s) {
  size_t n = s->outlen - s->passed;
  adler_step(&s->adler_a, &s->adler_b, s->out + s->passed, n);
  if (s->sink) {
    if (!s->sink->take(s->out + s->passed, n)) return false;
    size_t keep = std::min(s->outlen, kWindow);
    memmove(s->out, s->out + s->outlen - keep, keep);
    s->outlen = keep;
  }
  s->passed = s->outlen;
  return true;
}

// Makes room for n more output bytes; false when that would pass the limit.
bool room(Stream* s, size_t n) {
  if (n > s->limit - s->total) return false;
  if (s->outcap - s->outlen >= n) return true;
  if (s->sink) return pass_on(s) && s->outcap - s->outlen >= n;
  size_t nc = s->outcap;
  while (nc - s->outlen < n) nc = static_cast<size_t>(std::min<uint64_t>(nc * 2, s->limit));
  auto* nb = static_cast<uint8_t*>(realloc(s->out, nc));
  if (!nb) return false;
  s->out = nb;
  s->outcap = nc;
  return true;
}

bool put(Stream* s, uint8_t b) {
  if (!room(s, 1)) return false;
  s->out[s->outlen++] = b;
  s->total++;
  return true;
}

// Tops the bit buffer up to at least 25 bits while input lasts.
void refill(Stream* s) {
  while (s->bitcnt <= 24 && s->incnt < s->inlen) {
    s->bitbuf |= static_cast<uint32_t>(s->in[s->incnt++]) << s->bitcnt;
    s->bitcnt += 8;
  }
}

int decode(Stream* s, const Huffman* h) {
  refill(s);
  if (s->bitcnt >= kFastBits) {
    uint16_t e = h->fast[s->bitbuf & ((1u << kFastBits) - 1)];
    if (e != 0) {
      int len = e & 15;
      s->bitbuf >>= len;
      s->bitcnt -= len;
      return e >> 4;
    }
  }
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; len++) {
    code |= bits(s, 1);
    if (s->err) return -1;
    int count = h->count[len];
    if (code - count < first) return h->symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -10;
}

int stored(Stream* s) {
  align(s);
  if (s->inlen - s->incnt < 4) return -2;
  unsigned len = s->in[s->incnt] | s->in[s->incnt + 1] << 8;
  unsigned nlen = s->in[s->incnt + 2] | s->in[s->incnt + 3] << 8;
  s->incnt += 4;
  if (len != (~nlen & 0xFFFF)) return -2;
  if (s->inlen - s->incnt < len) return -2;
  if (!room(s, len)) return -3;
  if (len) memcpy(s->out + s->outlen, s->in + s->incnt, len);
  s->outlen += len;
  s->total += len;
  s->incnt += len;
  return 0;
}

int codes(Stream* s, const Huffman* lencode, const Huffman* distcode) {
  int sym;
  do {
    sym = decode(s, lencode);
    if (sym < 0) return sym;
    if (sym < 256) {
      if (!put(s, static_cast<uint8_t>(sym))) return -3;
    } else if (sym > 256) {
      sym -= 257;
      if (sym >= 29) return -10;
      int len = rpng_lbase[sym] + bits(s, rpng_lext[sym]);
      int dsym = decode(s, distcode);
      if (dsym < 0) return dsym;
      if (dsym >= 30) return -10;
      size_t dist = static_cast<size_t>(rpng_dbase[dsym] + bits(s, rpng_dext[dsym]));
      if (s->err) return -1;
      if (dist > s->total) return -11;
      if (!room(s, static_cast<size_t>(len))) return -3;
      uint8_t* o = s->out + s->outlen;
      const uint8_t* from = o - dist;  // the window keeps the last 32 KiB, as far as any distance reaches
      if (dist >= static_cast<size_t>(len)) {
        memcpy(o, from, static_cast<size_t>(len));
      } else if (dist == 1) {
        memset(o, from[0], static_cast<size_t>(len));
      } else {
        for (int i = 0; i < len; i++) o[i] = from[i];  // overlapping copies repeat the run
      }
      s->outlen += static_cast<size_t>(len);
      s->total += static_cast<uint64_t>(len);
    }
  } while (sym != 256);
  return 0;
}

struct FixedTables {
  Huffman lencode, distcode;
  FixedTables() {
    short lengths[288];
    int sym = 0;
    for (; sym < 144; sym++) lengths[sym] = 8;
    for (; sym < 256; sym++) lengths[sym] = 9;
    for (; sym < 280; sym++) lengths[sym] = 7;
    for (; sym < 288; sym++) lengths[sym] = 8;
    rpng_construct_table(&lencode, lengths, 288);
    for (sym = 0; sym < 30; sym++) lengths[sym] = 5;
    rpng_construct_table(&distcode, lengths, 30);
  }
  static int rpng_construct_table(Huffman* h, const short* length, int n);
};

int FixedTables::rpng_construct_table(Huffman* h, const short* length, int n) {
  for (int len = 0; len <= kMaxBits; len++) h->count[len] = 0;
  memset(h->fast, 0, sizeof h->fast);
  for (int sym = 0; sym < n; sym++) h->count[length[sym]]++;
  if (h->count[0] == n) return 0;
  int left = 1;
  for (int len = 1; len <= kMaxBits; len++) {
    left <<= 1;
    left -= h->count[len];
    if (left < 0) return left;
  }
  short offs[kMaxBits + 1];
  offs[1] = 0;
  for (int len = 1; len < kMaxBits; len++) offs[len + 1] = static_cast<short>(offs[len] + h->count[len]);
  for (int sym = 0; sym < n; sym++) {
    if (length[sym] != 0) h->symbol[offs[length[sym]]++] = static_cast<short>(sym);
  }
  // The short codes' entries: canonical codes are handed out in table order, and the stream
  // sends them first bit first, so each is entered bit-reversed at every index it prefixes.
  int code = 0, index = 0;
  for (int len = 1; len <= kFastBits; len++) {
    for (int k = 0; k < h->count[len]; k++, code++) {
      int rev = 0;
      for (int b = 0; b < len; b++) rev |= (code >> b & 1) << (len - 1 - b);
      auto entry = static_cast<uint16_t>(h->symbol[index++] << 4 | len);
      for (int i = rev; i < (1 << kFastBits); i += 1 << len) h->fast[i] = entry;
    }
    code <<= 1;
  }
  return left;
}

int rpng_construct(Huffman* h, const short* length, int n) { return FixedTables::rpng_construct_table(h, length, n); }

const FixedTables& rpng_fixed() {
  static const FixedTables tables;  // built once, on first use
  return tables;
}

int dynamic(Stream* s) {
  short lengths[286 + 30];
  Huffman lencode, distcode;
  int nlen = bits(s, 5) + 257;
  int ndist = bits(s, 5) + 1;
  int ncode = bits(s, 4) + 4;
  if (s->err) return -1;
  if (nlen > 286 || ndist > 30) return -3;
  int index;
  for (index = 0; index < ncode; index++) lengths[kOrder[index]] = static_cast<short>(bits(s, 3));
  for (; index < 19; index++) lengths[kOrder[index]] = 0;
  if (s->err) return -1;
  if (rpng_construct(&lencode, lengths, 19) != 0) return -4;
  index = 0;
  while (index < nlen + ndist) {
    int sym = decode(s, &lencode);
    if (sym < 0) return sym;
    if (sym < 16) {
      lengths[index++] = static_cast<short>(sym);
    } else {
      short len = 0;
      int rep;
      if (sym == 16) {
        if (index == 0) return -5;
        len = lengths[index - 1];
        rep = 3 + bits(s, 2);
      } else if (sym == 17) {
        rep = 3 + bits(s, 3);
      } else {
        rep = 11 + bits(s, 7);
      }
      if (s->err) return -1;
      if (index + rep > nlen + ndist) return -6;
      while (rep--) lengths[index++] = len;
    }
  }
  if (lengths[256] == 0) return -9;
  int err = rpng_construct(&lencode, lengths, nlen);
  if (err < 0 || (err > 0 && nlen - lencode.count[0] != 1)) return -7;
  err = rpng_construct(&distcode, lengths + nlen, ndist);
  if (err < 0 || (err > 0 && ndist - distcode.count[0] != 1)) return -8;
  return codes(s, &lencode, &distcode);
}

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Inflates one zlib stream. Without a sink the whole output is kept in a buffer that starts
// at 64 KiB and doubles; with one, the output goes to the sink through a fixed window.
int inflate_stream(const uint8_t* data, size_t len, uint64_t limit, Sink* sink, uint8_t** out, size_t* out_len) {
  if (len < 6) return -1;
  if ((data[0] & 0x0F) != 8) return -1;
  if (data[1] & 0x20) return -1;
  if ((data[0] << 8 | data[1]) % 31 != 0) return -1;
  Stream s{};
  s.in = data;
  s.inlen = len;
  s.incnt = 2;
  s.limit = std::max<uint64_t>(limit, 1);
  s.adler_a = 1;
  s.sink = sink;
  s.outcap = sink ? kSinkBuffer : static_cast<size_t>(std::min<uint64_t>(64 * 1024, s.limit));
  s.out = static_cast<uint8_t*>(malloc(s.outcap));
  if (!s.out) return -3;
  int last, err = 0;
  do {
    last = bits(&s, 1);
    int type = bits(&s, 2);
    if (s.err) {
      err = -1;
      break;
    }
    if (type == 0) {
      err = stored(&s);
    } else if (type == 1) {
      err = codes(&s, &rpng_fixed().lencode, &rpng_fixed().distcode);
    } else if (type == 2) {
      err = dynamic(&s);
    } else {
      err = -4;
    }
    if (s.err && err == 0) err = -1;
  } while (!last && err == 0);
  if (err == 0 && !pass_on(&s)) err = -3;
  if (err == 0) {
    // The Adler-32 starts at the next whole byte.
    align(&s);
    if (s.inlen - s.incnt < 4 || be32(s.in + s.incnt) != (s.adler_b << 16 | s.adler_a)) err = -12;
  }
  if (err != 0 || sink) {
    free(s.out);
    return err;
  }
  *out = s.out;
  *out_len = s.outlen;
  return 0;
}

int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Undoes one row's filter in place; false for an unknown filter.
bool unfilter(uint8_t filter, uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp) {
  switch (filter) {
    case 0: return true;
    case 1:
      for (size_t i = bpp; i < n; i++) cur[i] = static_cast<uint8_t>(cur[i] + cur[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < n; i++) cur[i] = static_cast<uint8_t>(cur[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < n; i++) {
        int a = i >= bpp ? cur[i - bpp] : 0;
        cur[i] = static_cast<uint8_t>(cur[i] + ((a + prev[i]) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < n; i++) {
        int a = i >= bpp ? cur[i - bpp] : 0;
        int c = i >= bpp ? prev[i - bpp] : 0;
        cur[i] = static_cast<uint8_t>(cur[i] + paeth(a, prev[i], c));
      }
      return true;
    default: return false;
  }
}

// The image header and the tables that turn its samples into RGBA.
struct PngInfo {
  uint32_t w = 0, h = 0;
  int depth = 0, ctype = -1, samples = 0;
  uint8_t palette[256][4];
  int grey_key = -1;
  int key_r = -1, key_g = -1, key_b = -1;
  uint64_t rowbytes = 0;
};

// Takes the inflated image data a row at a time: unfilters it and writes the row as 8-bit
// RGBA, keeping the high byte of 16-bit samples.
struct Rows final : Sink {
  const PngInfo& info;
  uint8_t* rgba;
  std::vector<uint8_t> cur, prev;
  size_t fill = 0, bpp;
  uint32_t y = 0;

  // Both rows keep the filter byte in front, so finishing a row is a swap.
  Rows(const PngInfo& i, uint8_t* out)
      : info(i),
        rgba(out),
        cur(i.rowbytes + 1),
        prev(i.rowbytes + 1),
        bpp((static_cast<size_t>(i.samples) * i.depth + 7) / 8) {}

  bool take(const uint8_t* p, size_t n) override {
    while (n > 0 && y < info.h) {  // a byte past the last row (the limit allows one) is ignored
      size_t k = std::min(n, cur.size() - fill);
      memcpy(cur.data() + fill, p, k);
      fill += k;
      p += k;
      n -= k;
      if (fill < cur.size()) break;
      if (!row()) return false;
      fill = 0;
      y++;
    }
    return true;
  }

  bool row() {
    uint8_t* c = cur.data() + 1;
    size_t n = cur.size() - 1;
    if (!unfilter(cur[0], c, prev.data() + 1, n, bpp)) return false;
    convert(c, rgba + static_cast<size_t>(y) * info.w * 4);
    cur.swap(prev);
    return true;
  }

  void convert(const uint8_t* c, uint8_t* o) const {
    const uint32_t w = info.w;
    const int depth = info.depth, samples = info.samples;
    const size_t step = depth == 16 ? 2 : 1;  // bytes a sample; below 8 bits only palettes
    auto full = [&](size_t sample) { return depth == 16 ? c[sample * 2] << 8 | c[sample * 2 + 1] : c[sample]; };
    switch (info.ctype) {
      case 3:
        for (uint32_t x = 0; x < w; x++, o += 4) {
          size_t bit = static_cast<size_t>(x) * depth;
          int idx = depth == 8 ? c[x] : c[bit / 8] >> (8 - depth - bit % 8) & ((1 << depth) - 1);
          memcpy(o, info.palette[idx], 4);
        }
        break;
      case 0:
        for (uint32_t x = 0; x < w; x++, o += 4) {
          o[0] = o[1] = o[2] = c[x * step];
          o[3] = full(x) == info.grey_key ? 0 : 255;
        }
        break;
      case 4:
        for (uint32_t x = 0; x < w; x++, o += 4) {
          o[0] = o[1] = o[2] = c[x * 2 * step];
          o[3] = c[(x * 2 + 1) * step];
        }
        break;
      case 2:
        for (uint32_t x = 0; x < w; x++, o += 4) {
          size_t i = static_cast<size_t>(x) * 3;
          o[0] = c[i * step];
          o[1] = c[(i + 1) * step];
          o[2] = c[(i + 2) * step];
          bool keyed =
              info.key_r >= 0 && full(i) == info.key_r && full(i + 1) == info.key_g && full(i + 2) == info.key_b;
          o[3] = keyed ? 0 : 255;
        }
        break;
      default:
        if (depth == 8) {
          memcpy(o, c, static_cast<size_t>(w) * 4);
        } else {
          for (size_t i = 0; i < static_cast<size_t>(w) * samples; i++) o[i] = c[i * 2];
        }
        break;
    }
  }
};

// Reads the header fields; false for an image this reader does not take.
bool accept_header(PngInfo* p, const uint8_t* d, int interlace) {
  p->w = be32(d);
  p->h = be32(d + 4);
  p->depth = d[8];
  p->ctype = d[9];
  if (p->w < 1 || p->h < 1 || p->w > GFX_SIDE_MAX || p->h > GFX_SIDE_MAX || interlace != 0) return false;
  switch (p->ctype) {
    case 0:
    case 3: p->samples = 1; break;
    case 2: p->samples = 3; break;
    case 4: p->samples = 2; break;
    case 6: p->samples = 4; break;
    default: return false;
  }
  bool depth_ok = p->ctype == 3 ? (p->depth == 1 || p->depth == 2 || p->depth == 4 || p->depth == 8)
                                : (p->depth == 8 || p->depth == 16);
  if (!depth_ok) return false;
  p->rowbytes = (static_cast<uint64_t>(p->depth) * p->samples * p->w + 7) / 8;
  return true;
}

}  // namespace

int64_t gfx_image_limit() { return std::min(GFX_IMAGE_MAX, gfxLimits().g_gfx_budget); }

int rpng_inflate(const uint8_t* data, size_t len, uint8_t** out, size_t* out_len, size_t limit) {
  *out = nullptr;
  *out_len = 0;
  return inflate_stream(data, len, limit, nullptr, out, out_len);
}

int rpng_decode(const uint8_t* data, size_t len, int32_t* width, int32_t* height, uint8_t** pixels) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  *pixels = nullptr;
  if (len <= 19 || memcmp(data, kSig, 8) != 0) return -1;
  PngInfo info;
  for (auto& e : info.palette) e[0] = e[1] = e[2] = e[3] = 255;
  bool have_ihdr = false, header_ok = false;
  // The image data of all IDAT chunks together is never longer than the PNG itself.
  std::vector<uint8_t> idat;
  size_t pos = 8;
  while (len - pos >= 12) {
    uint32_t clen = be32(data + pos);
    const uint8_t* type = data + pos + 4;
    if (clen > len - pos - 12) return -1;
    const uint8_t* d = data + pos + 8;
    if (!memcmp(type, "IHDR", 4) && clen >= 13) {
      have_ihdr = true;
      header_ok = accept_header(&info, d, d[12]);
      // Refused before a byte is inflated. The samples at full precision are at most twice
      // the pixels (16-bit RGBA), so this bounds the inflating too.
      if (header_ok && static_cast<uint64_t>(info.w) * info.h * 4 > static_cast<uint64_t>(gfx_image_limit())) return -2;
    } else if (!memcmp(type, "PLTE", 4)) {
      uint32_t n = clen > 770 ? 256 : clen / 3;
      n = std::min<uint32_t>(n, 256);
      for (uint32_t i = 0; i < n; i++) {
        info.palette[i][0] = d[i * 3];
        info.palette[i][1] = d[i * 3 + 1];
        info.palette[i][2] = d[i * 3 + 2];
      }
    } else if (!memcmp(type, "tRNS", 4)) {
      if (info.ctype == 3) {
        for (uint32_t i = 0; i < std::min<uint32_t>(clen, 256); i++) info.palette[i][3] = d[i];
      } else if (info.ctype == 0 && clen >= 2) {
        info.grey_key = d[0] << 8 | d[1];
      } else if (info.ctype == 2 && clen >= 6) {
        info.key_r = d[0] << 8 | d[1];
        info.key_g = d[2] << 8 | d[3];
        info.key_b = d[4] << 8 | d[5];
      }
    } else if (!memcmp(type, "IDAT", 4)) {
      if (idat.empty()) idat.reserve(len);
      idat.insert(idat.end(), d, d + clen);
    } else if (!memcmp(type, "IEND", 4)) {
      break;
    }
    pos += 12 + static_cast<size_t>(clen);
  }
  if (!have_ihdr || !header_ok || idat.empty()) return -1;
  uint64_t need = (info.rowbytes + 1) * info.h;
  auto* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(info.w) * info.h * 4));
  if (!out) return -1;
  Rows rows(info, out);
  if (inflate_stream(idat.data(), idat.size(), need + 1, &rows, nullptr, nullptr) != 0 || rows.y < info.h) {
    free(out);
    return -1;
  }
  *width = static_cast<int32_t>(info.w);
  *height = static_cast<int32_t>(info.h);
  *pixels = out;
  return 0;
}
