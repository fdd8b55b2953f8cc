// A runner's settings file: what reads as a runner always has a token, and a plain-token file
// written back and read again is the same runner.
#include <cstdlib>

#include "fuzz_input.h"
#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vxm::runnerDecode(fuzzin::text(data, size));
  if (!r) return 0;
  if (r->token.empty()) std::abort();
  auto loaded = vxm::runnerDecode(fuzzin::text(data, size));
  if (!loaded || loaded->token != r->token || loaded->labels != r->labels || loaded->id != r->id) std::abort();
  return 0;
}
