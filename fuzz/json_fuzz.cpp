// The one JSON reader every parser of outside input stands on, and its writer: whatever
// parses encodes (compact and indented), and the encoding parses again.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  auto v = base::jsonParse(in);
  if (auto o = base::jsonParseOrdered(in)) (void)base::jsonEncode(*o, true);
  if (!v) return 0;
  for (bool indent : {false, true}) {
    std::string out = base::jsonEncode(*v, indent);
    if (!base::jsonParse(out)) {
      std::fprintf(stderr, "the encoding of a parsed value does not parse: %s\n", out.c_str());
      std::abort();
    }
  }
  return 0;
}
