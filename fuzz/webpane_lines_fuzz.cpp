// The browser pane's answers as the browser tools read them: the input is what the pane writes
// back, in any framing, and the link asks until it goes away. An answer is an object without
// its id; a failure is a text the agent can read.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fuzz_input.h"
#include "plat/net.h"
#include "webpane.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "webpane_lines: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::Fd a, b;
  if (plat::streamPair(a, b)) return 0;
  (void)plat::setNonBlocking(a.get(), true);
  std::string_view bytes = fuzzin::text(data, size);
  std::thread pane([&] {
    // The requests are read and dropped; the answers are the input.
    for (std::string_view left = bytes; !left.empty();) {
      auto n = plat::sendSome(b.get(), left.data(), left.size());
      if (n.n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n.n));
    }
    plat::shutdownBoth(b.get());
  });
  vxm::wpConn c(std::move(a));
  for (int i = 0; i < 16; i++) {
    auto r = c.call("tabs", nullptr, std::chrono::milliseconds(100));
    if (r) {
      check(r->is_object() && !r->contains("id"), "an answer that is no object, or keeps its id");
      continue;
    }
    check(!r.error().text().empty(), "a failure without a text");
    if (r.error().text() == "Vexmoor Desktop's browser pane went away") break;
  }
  // The pane may still be writing: it fails once the link is closed.
  c.close();
  pane.join();
  return 0;
}
