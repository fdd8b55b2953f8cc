// Text helpers: UTF-8 decoding, and the Go-style formats this system prints (%q quoting,
// durations such as "15m0s", RFC 3339 times in UTC).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

/// Decodes the first code point of `s`: (code point, bytes). An invalid or truncated
/// sequence gives (U+FFFD, 1); an empty text gives (U+FFFD, 0).
std::pair<char32_t, size_t> decodeRune(std::string_view s);
/// A UTF-8 sequence of two to four bytes at `b` (n >= 1 bytes there): its length and value;
/// 0 when the input ends inside a sequence that is well formed so far; -1 when it is ill formed.
/// Inline: the screen model's parser runs it for every byte of program output.
inline int utf8Sequence(const unsigned char* b, size_t n, char32_t& cp) {
  const unsigned char c = b[0];
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; k++) {
    if (static_cast<size_t>(k) >= n) return 0;
    const unsigned char x = b[k];
    if (x < lo || x > hi) return -1;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (x & 0x3F);
  }
  return need + 1;
}
/// Appends the UTF-8 form of a code point.
void appendRune(std::string& out, char32_t cp);
/// True when `s` is entirely valid UTF-8.
bool validUTF8(std::string_view s);
/// `s` with every invalid byte replaced by U+FFFD.
std::string sanitizeUTF8(std::string_view s);
/// The Unicode general category of a code point as its two-letter name ("Lu", "Cf", "Co"...).
std::string_view runeCategory(char32_t cp);
/// True for a combining mark (categories Mn and Me): it joins the character before it and
/// takes no column of its own. Both screen models follow this one rule.
bool isCombiningMark(char32_t cp);
/// True for a code point that a terminal or a text view acts on instead of showing: the C0 and
/// C1 controls, DEL, and the marks that reorder how a line reads (bidi embeddings, overrides and
/// isolates, LRM, RLM, ALM). Outside text loses these (or gets blanks) before it is shown.
bool controlRune(char32_t cp);

/// A double-quoted literal with Go's escapes (%q): \a \b \f \n \r \t \v \\ \", other controls
/// and non-printable code points as \xNN, \uNNNN or \UNNNNNNNN, invalid bytes as \xNN.
std::string quote(std::string_view s);

/// A duration in Go's form: "0s", "1.5s", "250ms", "15m0s", "1h2m3s".
std::string durationText(std::chrono::nanoseconds d);

/// Unix seconds as "2006-01-02T15:04:05Z".
std::string rfc3339UTC(std::time_t t);

/// `s` without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);
/// Splits at runs of ASCII white space, dropping empty fields (Go's strings.Fields).
std::vector<std::string> fields(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view p);
/// `s` with ASCII capitals made small (other bytes as they are).
std::string lower(std::string_view s);
/// True when `s` is one or more ASCII digits.
bool allDigits(std::string_view s);
bool hasSuffix(std::string_view s, std::string_view p);
/// Where `word` first occurs in `s` at or after `from` (npos if nowhere): string_view::find
/// at the speed of memchr. find stops at every byte equal to the word's first; in JSON that
/// is every quote.
size_t findText(std::string_view s, std::string_view word, size_t from = 0);
/// Whether the texts are equal under Unicode simple case folding (invalid bytes compare as
/// themselves).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace base
