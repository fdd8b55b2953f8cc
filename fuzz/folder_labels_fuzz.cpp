// The folder label registry ("folder-labels.json" in the config folder): read, then one
// label set, which rewrites the file from what was read.
#include "fuzz_files.h"
#include "fuzz_input.h"
#include "hosttools/contain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzzin::scratchDir();
  fuzzin::scratchFile(std::string(vxm::kLabelsFile), fuzzin::text(data, size));
  auto labels = vxm::rcLabelsIn(dir);
  if (labels && !labels->empty()) (void)vxm::rcLabelSetIn(dir, dir + "/proj", "open");
  return 0;
}
