/*
 * Filters text down to alphabet characters, then decodes its whole groups of four and its partial
 * last group separately through the strict decoder.
 */
#include "b64.h"

#include "base/codec.h"

bool b64_alpha(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

namespace {

// Anything but a letter, digit or '+' gives 63, so the caller must pass alphabet characters only.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string b64_clean(std::string_view s) {
  size_t whole = s.size() / 4 * 4;
  std::string out = base::decodeBase64(s.substr(0, whole)).value_or(std::string());
  size_t rest = s.size() - whole;
  // One leftover character holds 6 bits, less than a byte, and is dropped.
  if (rest >= 2) {
    // base's decoder wants the unused low bits of a last group to be zero; drop them here.
    std::string g(s.substr(whole));
    int v = b64_value(static_cast<unsigned char>(g.back()));
    // "QR" becomes "QQ==" and decodes to "A".
    g.back() = kAlphabet[rest == 2 ? (v & 0x30) : (v & 0x3C)];
    g.append(4 - rest, '=');
    out += base::decodeBase64(g).value_or(std::string());
  }
  return out;
}

std::string b64_loose(std::string_view text, bool stop_at_pad) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '=' && stop_at_pad) break;
    if (b64_alpha(static_cast<unsigned char>(c))) clean += c;
  }
  return b64_clean(clean);
}
