// What a client of the agent-session socket may send: the first byte picks the request line
// or the viewer's typed frames, the rest is the input. A request line is decoded; frames are
// decoded from a buffer that grows piece by piece as a connection's would, and every frame
// found must encode back to the bytes it came from. Nothing may crash or loop.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "xdwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  if (data[0] & 1) {
    size_t nl = in.find('\n');
    auto req = vxm::xdParseReq(in.substr(0, nl));
    if (req) (void)req->Op.size();
    return 0;
  }
  std::string buf;
  size_t step = data[0] % 61 + 1;
  for (size_t at = 0; at < in.size(); at += step) {
    buf.append(in.substr(at, step));
    for (;;) {
      size_t used = 0;
      auto f = vxm::xdFrameDecode(buf, used, 1 << 16);
      if (!f) return 0;  // too long: the connection ends here
      if (!*f) break;
      if (vxm::xdFrameBytes((*f)->type, (*f)->payload) != buf.substr(0, used)) {
        std::fprintf(stderr, "a frame that does not encode back\n");
        std::abort();
      }
      buf.erase(0, used);
    }
  }
  return 0;
}
