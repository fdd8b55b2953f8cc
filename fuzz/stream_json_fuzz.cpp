// The lines of `vxm -p --input-format stream-json` on standard input, read in pieces of
// every size: each must be {"type":"user","text":...}, anything else ends the run.
#include "box/box.h"
#include "chat.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::pieceReader in(fuzzin::pieces(data, size));
  size_t turns = 0;
  (void)vxm::stdinTurns(in, [&](const std::string&) -> base::Error {
    turns++;
    return {};
  });
  return 0;
}
