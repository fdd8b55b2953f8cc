// A key spec of the key tool: a key value the pane can send and modifier bits of the four
// modifiers, or the error naming the part as written.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "webpane.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "key_spec: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view spec = fuzzin::text(data, size);
  auto k = vxm::webParseKey(spec);
  if (!k) {
    std::string e = k.error().text();
    check(e.rfind("unknown modifier ", 0) == 0 || e.rfind("unknown key ", 0) == 0, "another error text");
    return 0;
  }
  check(!k->key.empty(), "an empty key value");
  check(k->mods >= 0 && k->mods <= 15, "modifier bits outside the four");
  check(k->text.empty() || k->text == k->key, "a typed text that is not the key");
  check(spec.find('+') != std::string_view::npos || k->mods == 0, "modifiers without a +");
  return 0;
}
