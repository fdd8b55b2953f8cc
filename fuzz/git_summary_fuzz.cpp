// The saved commit's summary from whatever git prints: it always ends with the closing line and
// shows at most sixty changed lines.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "git/git.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(fuzzin::text(data, size));
  auto git = [&](const std::vector<std::string>& a) -> std::string {
    if (a[0] == "log") return in.substr(0, in.find('\n'));
    return in;
  };
  std::string s = vxm::gitSavedChanges(git, true);
  if (!s.ends_with("Every change above is in this commit; when you say what was sent, name each one.\n")) {
    std::fprintf(stderr, "no closing line\n");
    std::abort();
  }
  (void)vxm::gitSavedChanges(git, false);
  return 0;
}
