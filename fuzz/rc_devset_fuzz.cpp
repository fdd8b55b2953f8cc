// The watcher's reading of the service's due changes and of the approval card each is checked
// against: selector bit 0 picks the reader. A change is acted on only for a strongly approved
// device card of its own id and state, with a value and phase that belong together.
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "member.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto v = base::jsonParse(text);
  if (!v) return 0;
  if ((data[0] & 1) == 0) {
    for (const auto& d : vxm::readDevsetAnswer(*v))
      if (d.ID.empty()) std::abort();
    return 0;
  }
  for (const auto& due : {vxm::devsetDue{"c1", "approved", "do", "remote-control", "off", ""},
                          vxm::devsetDue{"c1", "undoing", "undo", "remote-control", "on", ""},
                          vxm::devsetDue{"c1", "approved", "undo", "remote-control", "on", ""}}) {
    if (!vxm::devsetCardFits(*v, due)) continue;
    if (due.Phase == "undo" && due.State == "approved") std::abort();
    if (!v->is_object() || (*v)["strong"] != true || (*v)["id"] != due.ID || (*v)["state"] != due.State ||
        (*v)["card_kind"] != "device" || (*v)["action"] != "device.set")
      std::abort();
  }
  return 0;
}
