// A viewer's frames to a terminal session's input task, in pieces: every size handed on lies
// in 1-999, and the keys taken are exactly the 'd' payloads.
#include <cstdio>
#include <cstdlib>

#include "connector/sessions.h"
#include "fuzz_input.h"

namespace {

struct checkingSink final : vxm::rcTermSink {
  int64_t keys = 0;
  void typed(std::string b) override { keys += static_cast<int64_t>(b.size()); }
  void interrupt() override {}
  void sized(int rows, int cols) override {
    if (rows < 1 || rows > 999 || cols < 1 || cols > 999) {
      std::fprintf(stderr, "a size of %dx%d was handed on\n", rows, cols);
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::pieceReader r{fuzzin::pieces(data, size)};
  checkingSink sink;
  if (vxm::rcTermFrames(r, sink) != sink.keys) std::abort();
  return 0;
}
