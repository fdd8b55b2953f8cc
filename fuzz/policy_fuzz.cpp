// A host-tools policy file (--policy FILE) and the KIND:GLOB rules in it, then a few
// decisions under the policy read.
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "hosttools/hosttools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  std::string file = fuzzin::scratchFile("policy.json", in);
  auto p = vxm::buildHostPolicy(file, "", {}, {});
  if (p) {
    for (const char* kind : {"read", "write", "run"})
      for (const char* subject : {"a.txt", "src/x/y.c", "/etc/passwd", "make -j4", ".env"})
        (void)(*p)->decide(kind, subject, false);
  }
  // Each line as a rule of its own, as --allow and --deny give them.
  size_t at = 0;
  while (at < in.size()) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    if (auto r = vxm::parseHostRule(std::string(in.substr(at, nl - at)))) (void)r->kind;
    at = nl + 1;
  }
  return 0;
}
