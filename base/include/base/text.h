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
/// Appends the UTF-8 form of a code point.
void appendRune(std::string& out, char32_t cp);
/// True when `s` is entirely valid UTF-8.
bool validUTF8(std::string_view s);
/// `s` with every invalid byte replaced by U+FFFD.
std::string sanitizeUTF8(std::string_view s);
/// The Unicode general category of a code point as its two-letter name ("Lu", "Cf", "Co"...).
std::string_view runeCategory(char32_t cp);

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
bool hasSuffix(std::string_view s, std::string_view p);

}  // namespace base
