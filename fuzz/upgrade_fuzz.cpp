// The answer to the box stream's upgrade request (status line and headers, then the box's
// first bytes) from a loopback server that answers with the input and closes.
#include "box/box.h"
#include "core/client.h"
#include "fuzz_input.h"
#include "fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzin::answerServer server;
  static vxm::client c;
  c.server = server.url();
  server.answer(std::string(fuzzin::text(data, size)));
  auto res = vxm::upgrade(c, base::Context::background(), "vxa_fuzz", "vxmd1");
  if (res.s) {
    char buf[512];
    (void)res.s->Read(buf);
    (void)res.s->Close();
  }
  return 0;
}
