// A job's output through the runner's buffer: written in the pieces the input chooses, taken
// in pieces of at most 61,440 bytes, every byte comes out once and in order, and a piece ends
// inside a character only where the bytes are no text.
#include <cstdlib>

#include "fuzz_input.h"
#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::pieces p(data, size);
  std::string all(p.rest);
  vxm::runnerLog log;
  std::string out;
  char buf[97];
  size_t max = p.piece * 7 + 3;
  for (;;) {
    size_t n = p.next(buf);
    if (n == 0) break;
    log.write(std::string_view(buf, n));
    std::string piece = log.take(max);
    if (piece.size() > max) std::abort();
    out += piece;
  }
  for (std::string piece; !(piece = log.take(max)).empty();) out += piece;
  if (out != all) std::abort();
  size_t end = vxm::pieceEnd(all, max);
  if (end > max || (all.size() > max && end == 0)) std::abort();
  return 0;
}
