// The relay's lines on the control link, as the connector reads and takes them apart, in pieces.
#include <nlohmann/json.hpp>

#include "connector/connector.h"
#include "rc_stream.h"
#include "remote/remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::pieces p(data, size);
  auto s = fuzzin::inputStream(p);
  for (;;) {
    nlohmann::json line;
    if (vxm::readJSONLine(*s, line, 1 << 20)) break;
    vxm::relayEvent ev = vxm::readRelayEvent(line);
    (void)ev;
  }
  return 0;
}
