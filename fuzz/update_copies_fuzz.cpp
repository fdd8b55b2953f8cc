// The version marker's scan in a copy of the app: handed out in pieces of any size, it finds
// the same version as a search of the whole file (the first marker, the run of bytes above the
// space after it, at most 47), a marker split across two pieces included.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "platgtk/plat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string marker = std::string("VEXMOOR-UPDATE-") + "VERSION=";
  // Seeds may write the marker as "@M@" so that they carry no marker of their own.
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t at; (at = file.find("@M@")) != std::string::npos;) file.replace(at, 3, marker);
  std::string want;
  size_t at = file.find(marker);
  if (at != std::string::npos) {
    size_t v = at + marker.size(), end = v;
    while (end < file.size() && static_cast<unsigned char>(file[end]) > 0x20 && end - v < 47) end++;
    want = file.substr(v, end - v);
  }
  const size_t step = data[0] % 61 + 1;
  size_t pos = 0;
  auto read = [&](char* out, size_t room) -> size_t {
    size_t n = std::min({room, step, file.size() - pos});
    memcpy(out, file.data() + pos, n);
    pos += n;
    return n;
  };
  std::string got = plat_marker_scan(read, data[0] % 5 == 0 ? 1 << 20 : 72);
  if (got != want) {
    std::fprintf(stderr, "the scan found \"%s\", the whole file \"%s\"\n", got.c_str(), want.c_str());
    std::abort();
  }
  return 0;
}
