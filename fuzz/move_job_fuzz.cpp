// What a move job reads back: a saved job file from the moves folder (whatever a crash or
// another program left there), and the lines a target writes during the hand-over.
#include <cstdlib>

#include "base/json.h"
#include "fuzz_input.h"
#include "moves/movejob.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A record that loads says the same once written and loaded again, and only names a job by
// a valid id and one of the four phases.
void record(std::string_view bytes) {
  auto r = vxm::xdMoveRec::parse(bytes);
  if (!r) return;
  check(vxm::validMoveID(r->job));
  check(r->phase == "stop" || r->phase == "send" || r->phase == "went" || r->phase == "done");
  std::string once = base::jsonEncode(r->json());
  auto back = vxm::xdMoveRec::parse(once);
  check(back.has_value() && base::jsonEncode(back->json()) == once);
}

// Lines read one after another until the stream ends or a line is refused; none is longer
// than the limit.
void lines(const uint8_t* data, size_t size) {
  fuzzin::pieceReader in(fuzzin::pieces(data, size));
  for (int i = 0; i < 64; i++) {
    auto h = vxm::xdHandRead(in);
    if (!h) return;
    check(h->result.is_null() || h->result.is_object());
    check(h->progress || (h->step.empty() && h->text.empty()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2) record(fuzzin::text(data + 1, size - 1));
  else lines(data + 1, size - 1);
  return 0;
}
