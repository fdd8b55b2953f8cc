// The devices tool's reading of the model's arguments and its checks of a run: whatever the
// arguments, a run that passes the checks is one a person can read and asks for no credentials.
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "hosttools/hosttools.h"
#include "member.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto v = base::jsonParse(text);
  if (!v) return 0;
  vxm::devicesArgs a = vxm::readDevicesArgs(*v);
  if (!v->is_object() || !v->contains("op") || !(*v)["op"].is_string()) {
    if (a.op != "list") std::abort();
  }
  if (vxm::checkDevicesRun(a)) return 0;
  size_t breaks = 0;
  for (char ch : a.command) breaks += ch == '\n' || ch == '\r';
  if (a.command.empty() || a.command.size() > 1000 || breaks > 11 || a.timeout < 1 || a.timeout > 7200 ||
      a.cwd.size() > 200 || vxm::hostCredentialCommand(a.command))
    std::abort();
  return 0;
}
