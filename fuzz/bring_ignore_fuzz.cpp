// ".gitignore" text as the upload's folder reader takes it, and its rules matched against paths
// of the same input: no rule is empty, and matching ends (no pattern costs more than quadratic
// time) whatever the patterns.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "git/git.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  size_t cut = in.find('\0');
  std::string_view text = in.substr(0, cut);
  auto rules = vxm::parseBringIgnore("base", text);
  auto top = vxm::parseBringIgnore("", text);
  rules.insert(rules.end(), top.begin(), top.end());
  for (const auto& r : rules)
    if (r.pattern.empty()) {
      std::fprintf(stderr, "an empty rule\n");
      std::abort();
    }
  std::string_view paths = cut == std::string_view::npos ? text : in.substr(cut + 1);
  size_t from = 0;
  for (int n = 0; n < 64 && from <= paths.size(); n++) {
    size_t nl = paths.find('\n', from);
    std::string_view p = paths.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    (void)vxm::bringIgnored(rules, p, n % 2 == 0);
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return 0;
}
