// What a desktop app may answer a reload: any bytes, read as the command reads them. The outcome
// is one success line or one failure sentence of the command's own, never both, and nothing may
// crash.
#include <cstdio>
#include <cstdlib>

#include "panes/panes.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "reload_answer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string ans(reinterpret_cast<const char*>(data), size);
  for (bool asJSON : {false, true}) {
    auto o = vxm::deskReloadAnswer(ans, 42, asJSON);
    if (asJSON) check(o.out == ans + "\n", "--json prints something other than the answer");
    if (o.err) {
      check(o.err.text().rfind("vxm desk reload: ", 0) == 0, "a failure in other words");
      if (!asJSON) check(o.out.empty(), "a failure that also prints");
    } else if (!asJSON) {
      check(o.out.rfind("Vexmoor Desktop reloaded: pid ", 0) == 0 && o.out.back() == '\n', "a success in other words");
    }
  }
  return 0;
}
