// git's credential attributes as the helper reads them from git, in pieces of any size: the
// reader never keeps more than the four keys, never an empty value, never a key from a line
// longer than its limit.
#include <cstdio>
#include <cstdlib>

#include "base/context.h"
#include "fuzz_input.h"
#include "git/git.h"

namespace {

struct pieceReader : base::Reader {
  fuzzin::pieces p;
  pieceReader(const uint8_t* d, size_t n) : p(d, n) {}
  base::Result<size_t> read(std::span<char> out) override { return p.next(out); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pieceReader in(data, size);
  auto attrs = vxm::readCredAttrs(base::Context::background(), in);
  for (const auto& [k, v] : attrs) {
    if ((k != "protocol" && k != "host" && k != "username" && k != "password") || v.empty() || v.size() > 65536) {
      std::fprintf(stderr, "kept %s with %zu bytes\n", k.c_str(), v.size());
      std::abort();
    }
  }
  return 0;
}
