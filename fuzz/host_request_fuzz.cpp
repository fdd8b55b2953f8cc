// The model's reply as the host tools read it: the request block at its end (found, skipped,
// counted), its JSON object described for the person, the result payload written back.
#include "fuzz_input.h"
#include "hosttools/hosttools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply = fuzzin::text(data, size);
  if (auto call = vxm::hostRequest(reply)) {
    (void)vxm::describeCall(*call);
    (void)vxm::hostResultPayload(*call);
    (void)vxm::batchNotes(*call);
  }
  (void)vxm::hostSkipped(reply);
  (void)vxm::hostBlocks(reply);
  return 0;
}
