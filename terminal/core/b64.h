// Lenient base64 forms the terminal's escapes use, on top of base's strict decoder: stray
// characters are skipped (each caller says which) and leftover bits of a last partial group
// are dropped instead of failing the text.
#pragma once

#include <string>
#include <string_view>

/// Skips every character outside the standard alphabet ("=" included); with
/// `stop_at_pad` decoding ends at the first "=".
std::string b64_loose(std::string_view text, bool stop_at_pad);
/// Decodes text that holds only alphabet characters (no padding), dropping leftover bits.
std::string b64_clean(std::string_view alphabet_only);
/// True for the 64 characters of the standard alphabet.
bool b64_alpha(unsigned char c);
