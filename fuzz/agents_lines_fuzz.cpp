// The Agents pane's raw readers of the helper's lines and its re-encoder of page lines: whatever
// the text, nothing reads past its end, every string taken is within its limit, and what the
// re-encoder writes reads back as one object whose kind comes first.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents.h"
#include "base/json.h"
#include "fuzz_input.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "agents lines: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(fuzzin::text(data + 1, size - 1));
  const char* line = in.c_str();
  const char* end = line + in.size();
  size_t limit = 1 + data[0] % 64;
  for (const char* key : {"t", "tab", "tabs", "buttons", "sessions", "title"}) {
    const char* v = agents::j_get(line, key);
    check(!v || (v >= line && v <= end), "a value outside the line");
    check(agents::j_str(v, limit).size() < limit, "a string past its limit");
    const char* after = agents::j_skip(v);
    check(!after || (after >= line && after <= end), "a skip outside the line");
    for (int i = 0; v && i < 4; i++) {
      const char* e = agents::j_at(v, i);
      check(!e || (e >= line && e <= end), "an element outside the line");
    }
  }
  std::string names;
  agents::hx_live_names(line, names, limit);
  check(names.size() < limit, "names past their limit");
  std::string out = agents::reencode(in, "h.x");
  if (!out.empty()) {
    auto back = base::jsonParseOrdered(out);
    check(back && back->is_object() && back->begin().key() == "t", "a re-encoded line that is no object");
  }
  return 0;
}
