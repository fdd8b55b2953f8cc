// The upload's own frame reader (the answers to a dropped file's FILE_PUT): frames of any
// verb, payloads read and dropped, EVENT, SESSION and IMAGE frames passed over.
#include "box/box.h"
#include "box/bufread.h"
#include "fuzz_input.h"
#include "upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool any = data[0] & 0x80;
  fuzzin::pieces p(data, size);
  vxm::bufReader br([&p](std::span<char> b) -> base::Result<size_t> { return p.next(b); }, 64 << 10);
  for (int i = 0; i < 10000; i++) {
    auto f = any ? vxm::readFrameAny(br) : vxm::readVxmFrame(br);
    if (!f) break;
    std::vector<std::pair<std::string, std::string>> kv(f->second.begin(), f->second.end());
    (void)vxm::vxmFrame(f->first, kv, "");
  }
  return 0;
}
