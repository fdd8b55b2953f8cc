// Pages' pictures: whatever the bytes, a decoded picture stays within the caps and its pixels
// fill exactly its size.
#include <cstdlib>

#include "fuzz_input.h"
#include "termpanes/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  panes::Picture p;
  if (panes::wic_decode(in, 512, true, p)) {
    if (p.width > 512 || p.height > 512 || p.pixels.size() != size_t{p.width} * p.height * 4) std::abort();
    if (p.natural_width > panes::kImageMaxSide || p.natural_height > panes::kImageMaxSide) std::abort();
  }
  if (panes::decode_frame(in, p) && p.pixels.size() != size_t{p.width} * p.height * 4) std::abort();
  return 0;
}
