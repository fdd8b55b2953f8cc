// Texts the app keeps with a size limit: they are strings, cut to the limit as they are set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// `s` cut to at most `limit` bytes; null reads as empty.
inline std::string cut(std::string_view s, size_t limit) { return std::string(s.substr(0, limit)); }
inline std::string cut(const char* s, size_t limit) { return cut(std::string_view(s ? s : ""), limit); }
inline std::string cut(const std::string& s, size_t limit) { return s.substr(0, limit); }

/// The start of the file at `path`, at most `limit` bytes; empty when it cannot be read.
std::string read_text(const std::string& path, size_t limit);
