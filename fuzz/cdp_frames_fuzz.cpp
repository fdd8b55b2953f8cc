// What the Chrome bridge may send: the input's bytes reach a real connection over a socket
// pair in pieces the input chooses, while a request waits for its answer. Every decoded
// message's raw members must be JSON standing inside the frame, the reader must end once the
// bytes do, and the waiting request must return.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fuzz_input.h"
#include "panes/cdp.h"
#include "plat/fd.h"
#include "plat/net.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cdp_frames: %s\n", what);
  std::abort();
}

void checkMsg(const vxm::cdpMsg& m) {
  if (!m.params.empty()) check(vxm::cdpValidJSON(m.params), "params that are not JSON");
  if (!m.result.empty()) check(vxm::cdpValidJSON(m.result), "a result that is not JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input as one body, too.
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (auto m = vxm::cdpDecode(whole)) {
    checkMsg(*m);
    check(vxm::cdpValidJSON(whole), "a message decoded from a body that is not JSON");
  }
  (void)vxm::cdpRawMember(whole, "tabs");

  plat::Fd a, b;
  if (plat::streamPair(a, b)) return 0;
  auto c = vxm::cdpOver(std::move(a), [](const vxm::cdpMsg& m) { checkMsg(m); });
  if (!c) return 0;
  std::thread asker([&] { (void)(*c)->call("Browser.getVersion", std::nullopt, "", std::chrono::seconds(30)); });
  (*c)->post("Page.screencastFrameAck", R"({"sessionId":1})", "F");
  fuzzin::pieces p(data, size);
  char buf[64];
  for (;;) {
    size_t n = p.next(buf);
    if (n == 0) break;
    // send(2) without SIGPIPE: the connection may have ended (and shut its end) on any frame.
    std::string_view left(buf, n);
    bool failed = false;
    while (!left.empty() && !failed) {
      auto w = plat::sendSome(b.get(), left.data(), left.size());
      if (w.n > 0) left.remove_prefix(static_cast<size_t>(w.n));
      failed = w.n <= 0 && static_cast<bool>(w.err);
    }
    if (failed) break;
  }
  plat::shutdownBoth(b.get());
  asker.join();
  check((*c)->done(), "the connection stays open after its bytes ended");
  check(!(*c)->err().empty(), "an ended connection without a reason");
  check((*c)->waiting() == 0, "requests still wait after the end");
  return 0;
}
