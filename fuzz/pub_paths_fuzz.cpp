// Paths added to a page's file set: a path it takes is clean, relative and never climbs out,
// and cleaning it again changes nothing.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "hosttools/hosttools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  vxm::pubFiles set;
  size_t from = 0;
  for (int n = 0; n < 64 && from <= in.size(); n++) {
    size_t nl = in.find('\n', from);
    std::string_view p = in.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    (void)set.add(p, "x");
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  for (const auto& [path, bytes] : set.files) {
    if (path == "." || path == ".." || path.starts_with("../") || path.starts_with("/") ||
        vxm::pubCleanPath(path) != path || path.find("//") != std::string::npos) {
      std::fprintf(stderr, "a path the set must not hold: %s\n", path.c_str());
      std::abort();
    }
  }
  (void)set.listText();
  return 0;
}
