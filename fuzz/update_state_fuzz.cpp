// The update state file: whatever it holds loads, and what it loads writes out as 19 lines
// that load back to the same record.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "update/vu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vu_state s = vu_state_parse(fuzzin::text(data, size));
  std::string out = vu_state_format(s);
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  vu_state back = vu_state_parse(out);
  if (lines != 19 || vu_state_format(back) != out) {
    std::fprintf(stderr, "the state file does not round-trip:\n%s\n", out.c_str());
    std::abort();
  }
  return 0;
}
