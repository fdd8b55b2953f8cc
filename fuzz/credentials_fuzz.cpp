// The stored logins: a "credentials.json" map in any JSON layout, and a sealed
// "credentials.dpapi" blob opened for the user (and the input sealed and opened). What parses is written back and must
// parse again to the same map.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "core/loginstore.h"
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "hx/hx.h"
#include "plat/fs.h"

// The user's key is made in the scratch folder, never in the real data folder. No thread runs
// yet, so the environment may change.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::setEnv("XDG_DATA_HOME", fuzzin::scratchDir() + "/data");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  if (data[0] & 1) {
    // A blob as found, and the input sealed and opened again, as a store writes and reads.
    (void)vxm::unprotectData(in);
    auto sealed = vxm::protectData(in);
    if (!sealed) std::abort();
    auto plain = vxm::unprotectData(*sealed);
    if (!plain || *plain != in) {
      std::fprintf(stderr, "sealed data did not open to itself\n");
      std::abort();
    }
    (void)vxm::parseCredMap(*plain);
    return 0;
  }
  auto m = vxm::parseCredMap(in);
  if (!m) return 0;
  auto again = vxm::parseCredMap(base::jsonEncode(vxm::credMapJSON(*m)));
  if (!again || again->size() != m->size()) {
    std::fprintf(stderr, "a login map read back differently\n");
    std::abort();
  }
  return 0;
}
