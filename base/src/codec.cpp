/*
 * Converts bytes to and from base64, base32 and hex text, and escapes text for use in URLs. The 64
 * and 32 symbol decoders share one strict bit reader driven by a reverse table, while the lax
 * base64 reader runs its own loop and skips what it does not know. Encoding of base64 is split
 * into whole triples and a remainder, so that the one-shot encoders and the streaming writer
 * produce their text through the same two helpers. Strict decoders answer bad input with nullopt;
 * the lax ones drop it or copy it through.
 */
#include "base/codec.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Appends the groups of whole triples of `data` and returns how many bytes it used.
size_t encodeTriples(std::string& out, std::string_view data, std::string_view alpha) {
  // Writes straight into the resized string. `data` must not view into `out`, because the resize
  // may move the buffer before `data` is read.
  size_t groups = data.size() / 3;
  size_t at = out.size();
  out.resize(at + groups * 4);
  char* o = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const char* a = alpha.data();
  for (size_t g = 0; g < groups; g++, in += 3, o += 4) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "foo" is 0x666f6f,
    // which gives 25, 38, 61, 47 and so "Zm9v".
    uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    o[0] = a[v >> 18 & 63];
    o[1] = a[v >> 12 & 63];
    o[2] = a[v >> 6 & 63];
    o[3] = a[v & 63];
  }
  return groups * 3;
}

// The last one or two bytes of a stream.
void encodeRest(std::string& out, const unsigned char* in, size_t rest, std::string_view alpha, bool pad) {
  // `rest` must be 0, 1 or 2. Zero writes nothing, not even padding, so a length divisible by
  // three ends cleanly.
  if (rest == 0) return;
  // The missing bytes count as zero bits: "f" becomes 0x660000, indexes 25 and 32, so "Zg", and
  // two '=' when padded.
  uint32_t v = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
  out += alpha[v >> 18 & 63];
  out += alpha[v >> 12 & 63];
  if (rest == 2) out += alpha[v >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
}

std::string encode64(std::string_view data, std::string_view alpha, bool pad) {
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters; unpadded text may use fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t used = encodeTriples(out, data, alpha);
  encodeRest(out, reinterpret_cast<const unsigned char*>(data.data()) + used, data.size() - used, alpha, pad);
  return out;
}

// Maps each byte value to its index in `alpha`, with -1 for bytes outside it. Indexes stay below
// 64, so int8_t holds them.
std::array<int8_t, 256> reverse(std::string_view alpha, bool foldCase) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < alpha.size(); i++) {
    auto c = static_cast<unsigned char>(alpha[i]);
    t[c] = static_cast<int8_t>(i);
    if (foldCase && c >= 'A' && c <= 'Z') t[c + 32] = static_cast<int8_t>(i);
  }
  return t;
}

// Decodes groups of `bits`-bit symbols. With `needPad` the text must be whole padded groups;
// otherwise padding may be left off. Leftover bits must be zero so one text has one meaning.
std::optional<std::string> decodeBits(std::string_view s, const std::array<int8_t, 256>& table, int bits, size_t group,
                                      bool needPad) {
  // Only '=' at the end counts as padding. One in the middle, as in "Zg==Zg==", stays in the text
  // and fails the table lookup.
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '=') end--;
  size_t padLen = s.size() - end;
  if (needPad && s.size() % group != 0) return std::nullopt;
  // Padding, where present, must complete the last group and may not be a whole group by itself:
  // "Zg=" and "====" are both refused.
  if (padLen > 0 && (s.size() % group != 0 || padLen >= group)) return std::nullopt;
  // Lengths a whole number of bytes cannot leave behind.
  size_t tail = end % group;
  if (bits == 6 && tail == 1) return std::nullopt;
  // One base32 symbol carries 5 bits, less than a byte. Three carry 15 and six carry 30, where two
  // and five symbols already hold the same one and three bytes.
  if (bits == 5 && (tail == 1 || tail == 3 || tail == 6)) return std::nullopt;
  std::string out;
  out.reserve(end * bits / 8);
  uint32_t acc = 0;
  int have = 0;
  for (size_t i = 0; i < end; i++) {
    int v = table[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::nullopt;
    // Old bits run off the top of `acc` harmlessly, since only the lowest `have` bits are still
    // needed, at most 13 before a byte is taken out.
    acc = acc << bits | static_cast<uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>(acc >> have & 0xFF);
    }
  }
  // "Zg==" leaves four zero bits after 'f' and passes; "Zh==" leaves 0001 and is refused.
  if (have > 0 && (acc & ((1u << have) - 1)) != 0) return std::nullopt;
  return out;
}

// Accepts both cases and returns -1 for anything else, which the callers test before combining
// digits.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encodeBase64(std::string_view data) { return encode64(data, kStd, true); }
std::string encodeBase64URL(std::string_view data) { return encode64(data, kURL, false); }

// Between calls `wait_` holds the zero to two bytes that did not fill a triple, counted by
// `waiting_`. They must be joined with new data first, or the output would differ from encoding
// the whole stream at once.
void base64Writer::add(std::string_view data) {
  if (waiting_ > 0) {
    while (waiting_ < 2 && !data.empty()) {
      wait_[waiting_++] = static_cast<unsigned char>(data.front());
      data.remove_prefix(1);
    }
    // Still fewer than three bytes in total, so nothing can be written yet.
    if (data.empty()) return;
    char joined[3] = {static_cast<char>(wait_[0]), static_cast<char>(wait_[1]), data.front()};
    data.remove_prefix(1);
    encodeTriples(out_, std::string_view(joined, 3), kStd);
    waiting_ = 0;
  }
  // The remainder is at most two bytes, and `waiting_` is zero here, so the loop below refills
  // `wait_` from its start.
  size_t used = encodeTriples(out_, data, kStd);
  for (size_t i = used; i < data.size(); i++) wait_[waiting_++] = static_cast<unsigned char>(data[i]);
}

// Until this runs, the last one or two bytes are absent from the output. It also writes the
// padding, so bytes added afterwards begin a new base64 text.
void base64Writer::finish() {
  encodeRest(out_, wait_, waiting_, kStd, true);
  waiting_ = 0;
}

std::optional<std::string> decodeBase64(std::string_view s) {
  static const auto table = reverse(kStd, false);
  return decodeBits(s, table, 6, 4, true);
}

std::optional<std::string> decodeBase64URL(std::string_view s) {
  static const auto table = reverse(kURL, false);
  return decodeBits(s, table, 6, 4, false);
}

// Takes both alphabets, even mixed in one text, and cannot fail: line breaks, '=' and unknown
// characters are skipped, and fewer than eight leftover bits are dropped unchecked.
std::string decodeBase64Lax(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 4 * 3 + 4);
  uint32_t bits = 0;
  int have = 0;
  for (char ch : s) {
    int v = ch >= 'A' && ch <= 'Z'   ? ch - 'A'
            : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
            : ch >= '0' && ch <= '9' ? ch - '0' + 52
            : ch == '+' || ch == '-' ? 62
            : ch == '/' || ch == '_' ? 63
                                     : -1;
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xFF));
    }
  }
  return out;
}

std::string encodeBase32(std::string_view data, bool pad) {
  std::string out;
  uint32_t acc = 0;
  int have = 0;
  for (unsigned char c : data) {
    acc = acc << 8 | c;
    have += 8;
    // Up to four bits wait from the previous byte, so one byte can yield one or two symbols.
    while (have >= 5) {
      have -= 5;
      out += kB32[acc >> have & 31];
    }
  }
  // Left-aligns the last bits in a symbol: "f" gives 01100 ('M'), then 110 becomes 11000 ('Y').
  if (have > 0) out += kB32[acc << (5 - have) & 31];
  // The outer remainder keeps an empty or already complete text from gaining eight '='.
  if (pad) out.append((8 - out.size() % 8) % 8, '=');
  return out;
}

// Lower case reads like upper case, and padding may be left off.
std::optional<std::string> decodeBase32(std::string_view s) {
  static const auto table = reverse(kB32, true);
  return decodeBits(s, table, 5, 8, false);
}

std::string encodeHex(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> decodeHex(std::string_view s) {
  // Also guarantees that `s[i + 1]` exists in the loop.
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexVal(s[i]), lo = hexVal(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// `c` has to be unsigned: a negative char would index before the start of `digits`. Text is
// escaped byte by byte, so a two-byte UTF-8 letter becomes two escapes.
void escapeTo(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

}  // namespace

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else escapeTo(out, c);
  }
  return out;
}

// Leaves more characters bare than percentEncode, but '/', '?', '#' and '%' are escaped, so a
// value cannot add a segment or begin a query.
std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (plain) out += static_cast<char>(c);
    else escapeTo(out, c);
  }
  return out;
}

// A space becomes '+', which is unambiguous because a real '+' is written as %2B.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else escapeTo(out, c);
  }
  return out;
}

// Never fails: a '%' without two hex digits after it is copied as it stands, so "100%zz" comes
// back unchanged.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    // Only a bare '+' turns into a space; one written as %2B was decoded above and stays '+'.
    out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// Unlike percentDecode, refuses the whole text on a malformed or cut-off escape, and leaves '+'
// alone.
std::optional<std::string> percentDecodeStrict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A cut-off escape is given -1 digits, so it fails the same check as a wrong digit.
    int hi = i + 2 < s.size() ? hexVal(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace base
