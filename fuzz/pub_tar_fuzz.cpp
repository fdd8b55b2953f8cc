// A tar archive as the page publish reads it: every path it gives is clean and relative, no
// ".git" step and no name of the files that never leave this computer reaches the set, and the
// limits hold.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxm::judgement judged;
  auto set = vxm::pubTar(std::string_view(reinterpret_cast<const char*>(data), size), judged);
  if (!set) return 0;
  int64_t total = 0;
  for (const auto& [path, bytes] : set->files) {
    const bool bad = path.empty() || path == "." || path.front() == '/' || path.starts_with("../") || path == ".." ||
                     vxm::pubCleanPath(path) != path || ("/" + path + "/").find("/.git/") != std::string::npos ||
                     vxm::sentSecret(path) || bytes.size() > 10485760;
    if (bad) {
      std::fprintf(stderr, "a path the set must not hold: %s\n", path.c_str());
      std::abort();
    }
    total += static_cast<int64_t>(bytes.size());
  }
  if (set->files.size() > 1000 || total > 26214400) std::abort();
  return 0;
}
