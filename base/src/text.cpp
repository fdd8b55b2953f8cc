/*
 * Text helpers over UTF-8 byte strings: decoding and encoding, character classes, quoting,
 * duration and time text, splitting, searching and case folding. decodeRune is the base of
 * validation, sanitizing, quoting and folding, which advance by the size it returns. It marks a
 * malformed byte as kRuneError with size 1, and callers test that size to tell it from a real
 * replacement character in the input. The functions keep no state between calls, and those
 * returning a string_view point into the caller's bytes.
 */
#include "base/text.h"

#include "plat/sysinfo.h"

#include <utf8proc.h>

#include <cstdio>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base {

std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  // Size 0 is returned for empty input only; a loop that advances by the size must therefore test
  // for the end first.
  if (s.empty()) return {kRuneError, 0};
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  char32_t cp = 0;
  int n = utf8Sequence(reinterpret_cast<const unsigned char*>(s.data()), s.size(), cp);
  if (n <= 0) return {kRuneError, 1};
  return {cp, static_cast<size_t>(n)};
}

void appendRune(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are replaced before the length
  // is chosen.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9: the high bits go in the lead byte, six
    // bits in each byte after it.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view runeCategory(char32_t cp) { return utf8proc_category_string(static_cast<utf8proc_int32_t>(cp)); }

bool isCombiningMark(char32_t cp) {
  // No combining mark lies below U+0300, so common text skips the table lookup.
  if (cp < 0x300) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME;
}

bool controlRune(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  if (cp >= 0x202a && cp <= 0x202e) return true;
  if (cp >= 0x2066 && cp <= 0x2069) return true;
  return cp == 0x200e || cp == 0x200f || cp == 0x061c;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    auto [cp, n] = decodeRune(s.substr(i));
    // A U+FFFD that is really in the text decodes with size 3 and passes; only size 1 means a bad
    // byte.
    if (cp == kRuneError && n <= 1) return false;
    i += n;
  }
  return true;
}

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are copied whole.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) run++;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto [cp, n] = decodeRune(s.substr(i));
    if (cp == kRuneError && n <= 1) {
      out += "\xef\xbf\xbd";
      // One bad byte is skipped at a time, so each gives its own replacement character and
      // decoding resumes at the very next byte.
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

static bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    case UTF8PROC_CATEGORY_ZS: return false;  // only the ASCII space counts as printable space
    default: return true;
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  // The longest escape, \U with eight digits, takes 10 characters and the terminator, so 16 bytes
  // hold any of them.
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = decodeRune(s.substr(i));
    if (cp == kRuneError && n == 1) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i++;
      continue;
    }
    // The step comes before the switch because its cases continue the outer loop; stepping later
    // would repeat the same character forever.
    i += n;
    switch (cp) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (printable(cp)) {
      appendRune(out, cp);
    } else if (cp < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

// Writes v/10^prec with the trailing zeros of the fraction dropped, as Go's fmtFrac/fmtInt.
static std::string fracText(uint64_t v, int prec, uint64_t& rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    unsigned d = static_cast<unsigned>(v % 10);
    // Digits come off from the right, and nothing is kept until the first nonzero one. For v =
    // 1500 and prec = 3, both zeros are dropped, 5 is kept, the text is ".5" and rest is 1.
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  // An all-zero fraction gets no point either, so 250 ms prints as "250ms".
  if (print) digits.insert(digits.begin(), '.');
  rest = v;
  return digits;
}

std::string durationText(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  bool neg = d < 0;
  // Negating the smallest int64 would overflow. Adding 1 before the negation and again after the
  // cast to unsigned gives its magnitude, 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  // Below one second a single unit is chosen and the value is never split; from one second on, the
  // text is built from seconds leftwards.
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    const char* unit;
    int prec;
    if (u < 1000ULL) {
      unit = "ns", prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xc2\xb5s", prec = 3;
    } else {
      unit = "ms", prec = 6;
    }
    uint64_t rest;
    std::string frac = fracText(u, prec, rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = fracText(u, 9, rest);
    // For 3723 s, secs is 3 and 62 minutes remain; these split into 2 minutes and 1 hour, giving
    // "1h2m3s". Once a larger unit appears the smaller ones stay even at zero, as in "1h0m0s".
    uint64_t secs = rest % 60;
    rest /= 60;
    out = std::to_string(secs) + frac + "s";
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = std::to_string(mins) + "m" + out;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string rfc3339UTC(std::time_t t) {
  std::tm tm{};
  plat::utcTime(t, tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Only ASCII blanks match. Bytes of a multi-byte character are all 0x80 or above, so trimming and
// splitting cannot cut one in half.
static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) j++;
    // Trailing blanks leave i at the end with j equal to it; the test keeps that from adding an
    // empty field.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// substr clamps to the length of s, so a prefix longer than s compares unequal without a separate
// check.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
namespace {

// The word's first and last byte compared at W places at a time: a place is a candidate only
// when both are where they would be, which in text is rare enough that the check is all.
// Returns where the blocks stopped in `*at` when nothing was found.
#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t findBlocks32(const char* hay, size_t n, std::string_view word, size_t* at) {
  // The word must not be empty, since word[m - 1] is read. The target attribute lets this one
  // function use AVX2 in a baseline build, so the caller must check the processor first.
  const size_t m = word.size();
  const __m256i f = _mm256_set1_epi8(word[0]), l = _mm256_set1_epi8(word[m - 1]);
  size_t i = *at;
  // The second load ends at i + m - 1 + 32, which must stay within the text. With n = 64 and m = 8
  // only i = 0 fits, and the starts from 32 on are left to the caller.
  for (; i + m - 1 + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + m - 1));
    auto mask =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, f), _mm256_cmpeq_epi8(b, l))));
    // Clearing the lowest set bit visits candidates from left to right, so the first one confirmed
    // is the leftmost match.
    for (; mask; mask &= mask - 1) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      // The first byte is already known to match. For a one-byte word this compares zero bytes and
      // succeeds.
      if (std::memcmp(hay + i + bit + 1, word.data() + 1, m - 1) == 0) return i + bit;
    }
  }
  *at = i;
  return std::string_view::npos;
}

// The same search with 16-byte blocks; SSE2 belongs to every x86-64 processor, so no target
// attribute is needed.
size_t findBlocks16(const char* hay, size_t n, std::string_view word, size_t* at) {
  const size_t m = word.size();
  const __m128i f = _mm_set1_epi8(word[0]), l = _mm_set1_epi8(word[m - 1]);
  size_t i = *at;
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + m - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, f), _mm_cmpeq_epi8(b, l))));
    for (; mask; mask &= mask - 1) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(hay + i + bit + 1, word.data() + 1, m - 1) == 0) return i + bit;
    }
  }
  *at = i;
  return std::string_view::npos;
}

#endif

}  // namespace

size_t findText(std::string_view s, std::string_view word, size_t from) {
  const size_t n = s.size(), m = word.size();
  // from is tested first because n - from would wrap around if it were past the end.
  if (from > n || m > n - from) return std::string_view::npos;
  // An empty word is found at from itself, even when that is the end of the text, as
  // std::string_view::find does.
  if (m == 0) return from;
  const char* hay = s.data();
  size_t i = from;
#if defined(__x86_64__)
  // Short texts (most lines) gain nothing from wide blocks.
  if (n - i >= 64) {
    // On a miss, i has moved to where the blocks stopped, and the loop below searches only the
    // remaining starts.
    size_t hit = plat::cpuHasAVX2() ? findBlocks32(hay, n, word, &i) : findBlocks16(hay, n, word, &i);
    if (hit != std::string_view::npos) return hit;
  }
#endif
  for (; i + m <= n; i++) {
    // The count covers just the starts where the whole word still fits, so the comparison below
    // cannot read past the end.
    const void* at = std::memchr(hay + i, word[0], n - m + 1 - i);
    if (!at) break;
    i = static_cast<size_t>(static_cast<const char*>(at) - hay);
    if (std::memcmp(hay + i + 1, word.data() + 1, m - 1) == 0) return i;
  }
  return std::string_view::npos;
}

bool hasSuffix(std::string_view s, std::string_view p) {
  // Without the size test the subtraction would wrap for a suffix longer than s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = decodeRune(a);
    auto [rb, nb] = decodeRune(b);
    // Every malformed byte decodes to the same rune, so without this branch two different bad
    // bytes would count as equal.
    if (na == 1 && nb == 1 && (ra == 0xFFFD || rb == 0xFFFD)) {
      if (a[0] != b[0]) return false;
    } else if (ra != rb) {
      // One orbit of simple folding: two letters fold together when their small or their
      // capital forms meet (so the long s meets s through S).
      auto ia = static_cast<utf8proc_int32_t>(ra), ib = static_cast<utf8proc_int32_t>(rb);
      // The Kelvin sign U+212A meets k through the small form, although its own capital form is
      // itself.
      if (utf8proc_tolower(ia) != utf8proc_tolower(ib) && utf8proc_toupper(ia) != utf8proc_toupper(ib)) return false;
    }
    // Each side advances by its own size, because equal letters may differ in length: the long s
    // takes two bytes and S one.
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

bool allDigits(std::string_view s) {
  // An empty string is not a number, so it is refused rather than passing the loop untested.
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

}  // namespace base
