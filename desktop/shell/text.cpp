// Reading a file's start into a string.
#include "text.h"

#include "platgtk/plat.h"

std::string read_text(const std::string& path, size_t limit) {
  std::string buf(limit + 1, '\0');
  buf.resize(plat_read_file(path.c_str(), buf.data(), buf.size()));
  return buf;
}
