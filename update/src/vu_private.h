// What the library's files share and no caller needs.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "update/vu.h"

/// Deletes a folder and everything in it; a link inside is removed, never followed. True when
/// nothing is left at the path.
bool vu_rm_tree(const std::string& path);
/// Makes `path` a folder of its own: a link or file in its place is removed (never followed)
/// and a missing folder created. True when a real folder is there.
bool vu_own_folder(const std::string& path);
/// The folder part of a path ("/" for a file at the root).
std::string vu_parent(const std::string& path);
/// The last part of a path.
std::string vu_base_name(const std::string& path);
/// Whether anything (a link included) is at the path.
bool vu_exists(const std::string& path);

/// A signed decimal; 0 for text that does not begin with one.
template <typename T>
T vu_number(std::string_view v) {
  T out = 0;
  const char* b = v.data();
  const char* e = v.data() + v.size();
  if (b != e && *b == '+') b++;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() ? out : 0;
}

/// At most `width` bytes of the text.
inline std::string vu_cut(std::string_view s, size_t width) { return std::string(s.substr(0, width)); }
