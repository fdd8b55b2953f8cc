// A move job's stream as its source sends it, to the client that follows it: read in pieces,
// once as a first attach and once more as the attach after a lost stream. Every line is
// reported at most once over both, beats never, and nothing the source wrote reaches the
// person unmade-safe.
#include <cstdlib>

#include "fuzz_input.h"
#include "remote/lift.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool safe(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxm::xdMoveWatch w;
  size_t reported = 0;
  auto step = [&](const vxm::xdStep& s) {
    reported++;
    check(safe(s.step) && safe(s.state) && safe(s.to) && safe(s.text) && safe(s.t));
  };
  int64_t before = 0;
  for (int attach = 0; attach < 2; attach++) {
    fuzzin::pieceReader r{fuzzin::pieces(data, size)};
    size_t was = reported;
    vxm::xdMoveOutcome out = vxm::xdMoveWatchOnce(
        r, [] {}, w, step, std::chrono::hours(1));
    check(w.linesSeen >= before);
    before = w.linesSeen;
    // The same bytes again hold no line the first attach had not handled.
    if (attach == 1 && !out.final) check(reported == was);
    if (out.err) check(safe(out.err.text()));
    for (const auto& n : out.notes) check(safe(n));
    if (out.final) break;
  }
  return 0;
}
