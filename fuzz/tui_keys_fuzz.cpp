// The full-screen client's key reader and the terminal's background answer. Input: one byte
// whose low bits choose where to cut and whether to flush, then the terminal's bytes. The events
// of any cut must be those of the whole buffer, and every kept tail stays within its bound.
#include <cstdlib>

#include "fuzz_input.h"
#include "tui/keys.h"
#include "tui/tui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  bool flush = data[0] & 1;
  (void)vxm::darkFromReply(in);

  auto [whole, rest] = vxm::parseKeys(in, flush);
  if (rest.size() > in.size()) std::abort();
  for (const auto& k : whole) {
    if (k.k == vxm::keyNone) std::abort();
    if (k.k == vxm::keyReply) (void)vxm::darkFromReply(k.text);
  }

  // The reader fed in pieces gives the same events as one parse of everything, once the tail
  // is resolved the same way.
  if (in.size() > vxm::kPasteMax) return 0;  // a paste over the bound is cut where the reads fall
  vxm::keyReader r;
  std::vector<vxm::tKey> got;
  size_t piece = data[0] / 2 % 61 + 1;
  for (size_t at = 0; at < in.size(); at += piece) {
    auto part = r.feed(in.substr(at, piece));
    got.insert(got.end(), part.begin(), part.end());
    // What waits is bounded: a paste by its limit, everything else by the longest sequence.
    if (r.pending().size() > vxm::kPasteMax + piece + 6) std::abort();
  }
  auto [once, left] = vxm::parseKeys(in, false);
  if (left != r.pending()) std::abort();
  if (once.size() != got.size()) std::abort();
  for (size_t i = 0; i < once.size(); i++)
    if (!(once[i] == got[i])) std::abort();
  (void)r.idle(30);
  (void)r.idle(2000);
  return 0;
}
