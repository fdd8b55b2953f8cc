// Byte codecs shared by every program: base64 (standard and URL alphabets), base32, hex and
// percent encoding. Decoders are strict: text outside the form gives no value, never a guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

/// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string encodeBase64(std::string_view data);
/// Standard base64 of a byte stream that comes in pieces, appended to `out`: once finished,
/// the same text as encodeBase64 of the pieces joined. Up to two bytes of a piece wait for the
/// next one, so no piece is copied before it is encoded.
class base64Writer {
 public:
  explicit base64Writer(std::string& out) : out_(out) {}
  void add(std::string_view data);
  /// Writes the bytes still waiting, with the padding. The writer may then start a new stream.
  void finish();

 private:
  std::string& out_;
  unsigned char wait_[2] = {0, 0};
  size_t waiting_ = 0;
};
/// The URL-safe alphabet ("-", "_"), without padding (the form of JWTs and PKCE).
std::string encodeBase64URL(std::string_view data);
/// Standard base64 with padding; none when the text is not exactly that.
std::optional<std::string> decodeBase64(std::string_view s);
/// URL-safe base64 with or without padding; none when the text is not that.
std::optional<std::string> decodeBase64URL(std::string_view s);

/// Base64 as a browser's messages may carry it: both alphabets, every other character
/// (padding, line breaks) skipped, a byte written whenever eight bits are in. Never fails.
std::string decodeBase64Lax(std::string_view s);

/// RFC 4648 base32, upper case, with or without "=" padding.
std::string encodeBase32(std::string_view data, bool pad = true);
/// Base32 in either case, padding optional; none on any other character.
std::optional<std::string> decodeBase32(std::string_view s);

/// Lower-case hex.
std::string encodeHex(std::string_view data);
/// Hex in either case; none for an odd length or a non-hex digit.
std::optional<std::string> decodeHex(std::string_view s);

/// Percent-encodes every byte outside the URL's unreserved set (ALPHA DIGIT "-" "." "_" "~").
std::string percentEncode(std::string_view s);
/// One path segment: the unreserved set and "$&+:=@" stay, every other byte (the "/" too) is
/// %XX with upper-case digits, so a value can never reach another path or the query.
std::string pathSegmentEscape(std::string_view s);
/// A query component as forms write it: the unreserved set stays, a blank is "+", every other
/// byte is %XX.
std::string queryEscape(std::string_view s);
/// Decodes %XX escapes (a "%" not followed by two hex digits stays as it is) and, when asked,
/// "+" as a space (form bodies and query strings).
std::string percentDecode(std::string_view s, bool plusIsSpace = false);
/// Decodes %XX escapes; none when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecodeStrict(std::string_view s);

}  // namespace base
