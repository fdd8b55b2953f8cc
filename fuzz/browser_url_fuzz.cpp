// A browser tab's address rule: whatever the text, an accepted address holds no control
// character, and passing it through the rule again gives it back unchanged.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "termpanes/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  std::string out;
  if (!panes::wb_url(in, out)) return 0;
  for (char ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  std::string again;
  if (out.size() <= 4095 && (!panes::wb_url(out, again) || again != out)) {
    std::fprintf(stderr, "not stable: [%s] -> [%s]\n", out.c_str(), again.c_str());
    std::abort();
  }
  return 0;
}
