// A git remote address (and, after a NUL, a git base) read for its project: whatever it is,
// the answer is empty or matches the project pattern.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "git/project.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  size_t cut = in.find('\0');
  std::string_view url = in.substr(0, cut);
  std::string_view base = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  for (const std::string& p : {vxm::issueProjectOf(url), vxm::issueProjectOf(url, base)})
    if (!p.empty() && !vxm::projectNameOK(p)) {
      std::fprintf(stderr, "a project outside the pattern\n");
      std::abort();
    }
  return 0;
}
