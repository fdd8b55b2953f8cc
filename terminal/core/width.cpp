// cp_width: display columns of a code point, from range tables generated at build time out
// of the Unicode data files, with a two-bit cache for the basic multilingual plane.
#include <cstdint>

#include "term/term.h"

namespace {

#include "width_tables.inc"

template <size_t N>
bool inTable(const uint32_t (&table)[N][2], uint32_t cp) {
  size_t lo = 0, hi = N;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cp < table[mid][0]) {
      hi = mid;
    } else if (cp > table[mid][1]) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

int slowWidth(uint32_t cp) {
  if (cp < 0x300) return 1;
  if (inTable(kZeroWidth, cp)) return 0;
  if (inTable(kWide, cp)) return 2;
  return 1;
}

// Two bits per code point of U+0000..U+FFFF (16 KiB), filled whole on first use. A
// function-local static makes the fill happen once even if two threads ask at once.
struct BmpCache {
  uint8_t bits[65536 / 4] = {};
  BmpCache() {
    for (uint32_t cp = 0; cp < 65536; cp++) {
      bits[cp >> 2] = static_cast<uint8_t>(bits[cp >> 2] | slowWidth(cp) << ((cp & 3) * 2));
    }
  }
};

const BmpCache& bmp() {
  static const BmpCache cache;
  return cache;
}

}  // namespace

int cp_width(uint32_t cp) {
  if (cp < 0x300) return 1;
  if (cp < 0x10000) return bmp().bits[cp >> 2] >> ((cp & 3) * 2) & 3;
  return slowWidth(cp);
}
