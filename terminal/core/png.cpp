// The terminal's own PNG reader and zlib inflater (RFC 1950 / 1951) for kitty images. Sizes
// are computed in 64 bits and bounded before anything is allocated.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "term/gfx.h"

namespace {

constexpr int kMaxBits = 15;

struct Huffman {
  short count[kMaxBits + 1];
  short symbol[288];
};

struct Stream {
  const uint8_t* in;
  size_t inlen;
  size_t incnt;
  uint32_t bitbuf;
  int bitcnt;
  bool err;  // ran out of input
  uint8_t* out;
  size_t outlen, outcap, limit;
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

// Makes room for n more output bytes; false when that would pass the limit.
bool room(Stream* s, size_t n) {
  if (s->outcap - s->outlen >= n) return true;
  if (n > s->limit - s->outlen) return false;
  size_t nc = s->outcap;
  while (nc - s->outlen < n) nc = std::min(nc * 2, s->limit);
  auto* nb = static_cast<uint8_t*>(realloc(s->out, nc));
  if (!nb) return false;
  s->out = nb;
  s->outcap = nc;
  return true;
}

bool put(Stream* s, uint8_t b) {
  if (!room(s, 1)) return false;
  s->out[s->outlen++] = b;
  return true;
}

int decode(Stream* s, const Huffman* h) {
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
  s->bitbuf = 0;
  s->bitcnt = 0;
  if (s->inlen - s->incnt < 4) return -2;
  unsigned len = s->in[s->incnt] | s->in[s->incnt + 1] << 8;
  unsigned nlen = s->in[s->incnt + 2] | s->in[s->incnt + 3] << 8;
  s->incnt += 4;
  if (len != (~nlen & 0xFFFF)) return -2;
  if (s->inlen - s->incnt < len) return -2;
  if (!room(s, len)) return -3;
  if (len) memcpy(s->out + s->outlen, s->in + s->incnt, len);
  s->outlen += len;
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
      if (dist > s->outlen) return -11;
      if (!room(s, static_cast<size_t>(len))) return -3;
      uint8_t* o = s->out + s->outlen;
      const uint8_t* from = o - dist;
      if (dist >= static_cast<size_t>(len)) {
        memcpy(o, from, static_cast<size_t>(len));
      } else if (dist == 1) {
        memset(o, from[0], static_cast<size_t>(len));
      } else {
        for (int i = 0; i < len; i++) o[i] = from[i];  // overlapping copies repeat the run
      }
      s->outlen += static_cast<size_t>(len);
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

uint32_t adler32(const uint8_t* p, size_t n) {
  uint32_t a = 1, b = 0;
  while (n > 0) {
    size_t k = std::min<size_t>(n, 5552);
    n -= k;
    while (k--) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return b << 16 | a;
}

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

}  // namespace

int rpng_inflate(const uint8_t* data, size_t len, uint8_t** out, size_t* out_len, size_t limit) {
  *out = nullptr;
  *out_len = 0;
  if (len < 6) return -1;
  if ((data[0] & 0x0F) != 8) return -1;
  if (data[1] & 0x20) return -1;
  if ((data[0] << 8 | data[1]) % 31 != 0) return -1;
  Stream s{};
  s.in = data;
  s.inlen = len;
  s.incnt = 2;
  s.limit = std::max<size_t>(limit, 1);
  s.outcap = std::min<size_t>(64 * 1024, s.limit);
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
  if (err == 0) {
    // The Adler-32 starts at the next whole byte.
    if (s.inlen - s.incnt < 4 || be32(s.in + s.incnt) != adler32(s.out, s.outlen)) err = -12;
  }
  if (err != 0) {
    free(s.out);
    return err;
  }
  *out = s.out;
  *out_len = s.outlen;
  return 0;
}

int rpng_decode(const uint8_t* data, size_t len, int32_t* width, int32_t* height, uint8_t** pixels) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  *pixels = nullptr;
  if (len <= 19 || memcmp(data, kSig, 8) != 0) return -1;
  uint32_t w = 0, h = 0;
  int depth = 0, ctype = -1, interlace = 0;
  bool have_ihdr = false;
  uint8_t palette[256][4];
  for (auto& e : palette) e[0] = e[1] = e[2] = e[3] = 255;
  int grey_key = -1;
  int key_r = -1, key_g = -1, key_b = -1;
  uint8_t* idat = nullptr;
  size_t idat_len = 0, idat_cap = 0;
  size_t pos = 8;
  int result = -1;
  while (len - pos >= 12) {
    uint32_t clen = be32(data + pos);
    const uint8_t* type = data + pos + 4;
    if (clen > len - pos - 12) goto fail;
    const uint8_t* d = data + pos + 8;
    if (!memcmp(type, "IHDR", 4) && clen >= 13) {
      w = be32(d);
      h = be32(d + 4);
      depth = d[8];
      ctype = d[9];
      interlace = d[12];
      have_ihdr = true;
    } else if (!memcmp(type, "PLTE", 4)) {
      uint32_t n = clen > 770 ? 256 : clen / 3;
      n = std::min<uint32_t>(n, 256);
      for (uint32_t i = 0; i < n; i++) {
        palette[i][0] = d[i * 3];
        palette[i][1] = d[i * 3 + 1];
        palette[i][2] = d[i * 3 + 2];
      }
    } else if (!memcmp(type, "tRNS", 4)) {
      if (ctype == 3) {
        for (uint32_t i = 0; i < std::min<uint32_t>(clen, 256); i++) palette[i][3] = d[i];
      } else if (ctype == 0 && clen >= 2) {
        grey_key = d[0] << 8 | d[1];
      } else if (ctype == 2 && clen >= 6) {
        key_r = d[0] << 8 | d[1];
        key_g = d[2] << 8 | d[3];
        key_b = d[4] << 8 | d[5];
      }
    } else if (!memcmp(type, "IDAT", 4)) {
      if (idat_len + clen > idat_cap) {
        size_t nc = (idat_len + clen) * 2;
        auto* nb = static_cast<uint8_t*>(realloc(idat, nc));
        if (!nb) goto fail;
        idat = nb;
        idat_cap = nc;
      }
      if (clen) memcpy(idat + idat_len, d, clen);
      idat_len += clen;
    } else if (!memcmp(type, "IEND", 4)) {
      break;
    }
    pos += 12 + static_cast<size_t>(clen);
  }
  {
    if (!have_ihdr || w < 1 || h < 1 || w > GFX_SIDE_MAX || h > GFX_SIDE_MAX || interlace != 0) goto fail;
    int samples;
    switch (ctype) {
      case 0:
      case 3: samples = 1; break;
      case 2: samples = 3; break;
      case 4: samples = 2; break;
      case 6: samples = 4; break;
      default: goto fail;
    }
    bool depth_ok = ctype == 3 ? (depth == 1 || depth == 2 || depth == 4 || depth == 8) : (depth == 8 || depth == 16);
    if (!depth_ok) goto fail;
    uint64_t npix = static_cast<uint64_t>(w) * h;
    if (npix * 4 > static_cast<uint64_t>(GFX_BUDGET)) {
      result = -2;
      goto fail;
    }
    uint64_t rowbytes = (static_cast<uint64_t>(depth) * samples * w + 7) / 8;
    uint64_t need = (rowbytes + 1) * h;
    uint8_t* raw = nullptr;
    size_t raw_len = 0;
    if (!idat || rpng_inflate(idat, idat_len, &raw, &raw_len, need + 1) != 0) goto fail;
    free(idat);
    idat = nullptr;
    if (raw_len < need) {
      free(raw);
      goto fail;
    }
    size_t bpp = (static_cast<size_t>(samples) * depth + 7) / 8;
    uint8_t* prev = static_cast<uint8_t*>(calloc(rowbytes, 1));
    uint8_t* out = static_cast<uint8_t*>(malloc(npix * 4));
    if (!prev || !out) {
      free(prev);
      free(out);
      free(raw);
      goto fail;
    }
    bool bad = false;
    for (uint32_t y = 0; y < h && !bad; y++) {
      uint8_t* row = raw + y * (rowbytes + 1);
      uint8_t filter = row[0];
      uint8_t* cur = row + 1;
      for (size_t i = 0; i < rowbytes; i++) {
        int a = i >= bpp ? cur[i - bpp] : 0;
        int b = prev[i];
        int c = i >= bpp ? prev[i - bpp] : 0;
        switch (filter) {
          case 0: break;
          case 1: cur[i] = static_cast<uint8_t>(cur[i] + a); break;
          case 2: cur[i] = static_cast<uint8_t>(cur[i] + b); break;
          case 3: cur[i] = static_cast<uint8_t>(cur[i] + ((a + b) >> 1)); break;
          case 4: cur[i] = static_cast<uint8_t>(cur[i] + paeth(a, b, c)); break;
          default: bad = true; break;
        }
        if (bad) break;
      }
      if (bad) break;
      uint8_t* o = out + static_cast<size_t>(y) * w * 4;
      for (uint32_t x = 0; x < w; x++, o += 4) {
        auto sample = [&](int k) -> int {  // k-th sample of pixel x, full precision
          if (depth == 16)
            return cur[(static_cast<size_t>(x) * samples + k) * 2] << 8 |
                   cur[(static_cast<size_t>(x) * samples + k) * 2 + 1];
          if (depth == 8) return cur[static_cast<size_t>(x) * samples + k];
          size_t bit = static_cast<size_t>(x) * depth;
          return cur[bit / 8] >> (8 - depth - bit % 8) & ((1 << depth) - 1);
        };
        auto hi = [&](int v) { return static_cast<uint8_t>(depth == 16 ? v >> 8 : v); };
        switch (ctype) {
          case 3: {
            int idx = sample(0) & 255;
            memcpy(o, palette[idx], 4);
            break;
          }
          case 0: {
            int g = sample(0);
            o[0] = o[1] = o[2] = hi(g);
            o[3] = g == grey_key ? 0 : 255;
            break;
          }
          case 4: {
            o[0] = o[1] = o[2] = hi(sample(0));
            o[3] = hi(sample(1));
            break;
          }
          case 2: {
            int r = sample(0), g = sample(1), b = sample(2);
            o[0] = hi(r);
            o[1] = hi(g);
            o[2] = hi(b);
            o[3] = (r == key_r && g == key_g && b == key_b) ? 0 : 255;
            break;
          }
          default: {
            o[0] = hi(sample(0));
            o[1] = hi(sample(1));
            o[2] = hi(sample(2));
            o[3] = hi(sample(3));
            break;
          }
        }
      }
      memcpy(prev, cur, rowbytes);
    }
    free(prev);
    free(raw);
    if (bad) {
      free(out);
      goto fail;
    }
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    *pixels = out;
    return 0;
  }
fail:
  free(idat);
  return result;
}
