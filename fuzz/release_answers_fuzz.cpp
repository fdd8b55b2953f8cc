// The service's answers about releases and upload sessions read as records, whatever their
// shape, and the names of release files checked: a name that passes is one a folder can hold
// as it is.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fuzz_input.h"
#include "git/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  if (auto v = base::jsonParse(in)) {
    vxm::relRelease r = vxm::relReleaseOf(*v);
    vxm::relUpState s = vxm::relUpStateOf(*v);
    (void)vxm::relBytes(s.Received);
    (void)vxm::relBytes(s.Size);
    for (const auto& f : r.Files) {
      (void)vxm::relBytes(f.Size);
      (void)vxm::relFileJSON(f).dump();
      if (vxm::relPlainName(f.Name) &&
          (f.Name == "." || f.Name == ".." || f.Name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)) {
        std::fprintf(stderr, "a name that climbs out passed\n");
        std::abort();
      }
      (void)vxm::relPatternMatch(f.Name, f.ID);
    }
  }
  // The text itself as a pattern against itself and a name: the match always ends.
  size_t cut = in.find('\n');
  std::string_view pattern = in.substr(0, cut);
  std::string_view name = cut == std::string_view::npos ? in : in.substr(cut + 1);
  (void)vxm::relPatternMatch(pattern, name);
  (void)vxm::relPlainName(name);
  (void)vxm::relMediaType(name);
  return 0;
}
