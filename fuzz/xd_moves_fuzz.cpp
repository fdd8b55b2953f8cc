// What the connector's agent services read from others: a sign-in program's screen, a
// transcript line, a line on the hook socket.
#include <cstdlib>

#include "fuzz_input.h"
#include "moves/moves.h"

namespace {

// Calls abort directly, so a broken rule still ends the run in a build with NDEBUG, where assert
// would vanish.
void check(bool ok) {
  if (!ok) std::abort();
}

void scrape(std::string_view bytes) {
  auto seen = vxm::xdLoginScrape(bytes);
  check(seen.url.empty() || seen.url.rfind("https://", 0) == 0);
  check(seen.url.find("localhost") == std::string::npos);
  // An empty code passes, since a screen may hold none; one of 8 or 12 bytes aborts.
  check(seen.code.empty() || (seen.code.size() >= 9 && seen.code.size() <= 11));
}

void tailLine(std::string_view bytes) {
  auto [who, text] = vxm::xdTailLine(bytes);
  check(who.empty() || who == "You" || who == "Assistant");
  std::string cut = vxm::xdCutBytes(text, 400);
  // The cut must be a prefix of the text: of 1000 bytes, at most the first 400 may come back,
  // unaltered.
  check(cut.size() <= 400 && text.compare(0, cut.size(), cut) == 0);
}

void hookLine(std::string_view bytes) {
  auto r = vxm::xdHookParse(bytes);
  check(r.op.empty() || r.op == "hook" || r.op == "status");
  check(r.ev.is_null() || r.ev.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Must come before data[0] is read and before size - 1, which would wrap around at zero.
  if (size == 0) return 0;
  std::string_view bytes = fuzzin::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: scrape(bytes); break;
    case 1: tailLine(bytes); break;
    default: hookLine(bytes); break;
  }
  return 0;
}
