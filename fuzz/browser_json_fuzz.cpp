// The browser's JSON reader: whatever the bytes, a document read back as text reads again to
// the same document, and the names never walk off it.
#include <cstdlib>

#include "fuzz_input.h"
#include "termpanes/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = panes::json_parse(fuzzin::text(data, size));
  if (!doc) return 0;
  auto again = panes::json_parse(doc->dump());
  if (!again || *again != *doc) std::abort();
  (void)panes::jint(panes::jpath(&*doc, {"result", "value", "generation"}));
  (void)panes::jstr(panes::jget(&*doc, "method"));
  return 0;
}
