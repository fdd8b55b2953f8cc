// The local session daemon's answers to the list's HELLO and LIST, in pieces: at most 1000
// rows, each a "vxmd" row.
#include <cstdlib>

#include "connector/sessions.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::pieceReader r{fuzzin::pieces(data, size)};
  fuzzin::nullWriter w;
  auto rows = vxm::vxmdListFrom(r, w);
  if (rows.size() > 1000) std::abort();
  for (const auto& row : rows)
    if (row.Kind != "vxmd" || row.Last < 0 || row.Attached < 0) std::abort();
  return 0;
}
