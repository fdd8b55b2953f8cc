// vxmd1 frames as the box link reads them: header lines with escaped keys, announced
// payloads, over reads of every size. Input: one byte choosing the read size, then the
// stream the box sends.
#include "box/box.h"
#include "box/bufread.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::pieces p(data, size);
  vxm::bufReader br([&p](std::span<char> b) -> base::Result<size_t> { return p.next(b); }, 64 << 10);
  for (int i = 0; i < 10000; i++) {
    auto f = vxm::readFrame(br);
    if (!f) break;
    (void)vxm::payloadLen(f->keys);
    std::vector<std::string> kv;
    for (const auto& [k, v] : f->keys) kv.insert(kv.end(), {k, v});
    (void)vxm::encodeFrame(f->verb, f->payload, kv);
  }
  return 0;
}
