// What "adb devices -l" prints, to the phones the capabilities list.
#include <cstdlib>
#include <string>

#include "caps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& p : vxm::phonesFromAdb(text)) {
    if (p.id.empty() || p.name != p.id || p.state != "device" || p.tool != "adb" || !p.transport.empty()) std::abort();
    for (unsigned char ch : p.id)
      if (ch < 0x20 || ch == 0x7f) std::abort();
  }
  return 0;
}
