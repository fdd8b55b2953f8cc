// The membership checks the connector and the device commands share.
#include "remote/remote.h"

namespace vxm {

base::Error rcLocal::requireMember() {
  const base::Error notIn = base::newError("this device is not in a device group; run: vxm remote on");
  if (loadKeys()) return notIn;
  // This question comes after loadKeys and before the lookup: loading the keys can refuse the
  // stored log and leave the group empty, and the lookup alone would then report a member as not
  // being in a group.
  if (std::string why = bad(); !why.empty())
    return base::newError(why + "; off and status still work; `vxm remote forget` starts this device over");
  group g = grp();
  auto it = g.Devices.find(keys->id());
  if (it == g.Devices.end() || it->second.Revoked) return notIn;
  return {};
}

std::string rcLocal::replacesName(const std::string& id, const std::string& machineID, const std::string& kind) {
  // Without this, devices that have no machine id would all match one another.
  if (machineID.empty()) return {};
  std::string me = keys ? keys->id() : "";
  std::string out;
  for (const auto& [did, d] : grp().Devices) {
    if (d.Revoked || did == id || did == me || d.Machine != machineID || d.Kind != kind) continue;
    if (!out.empty()) out += ", ";
    out += rcClean(d.Name);
  }
  return out;
}

}  // namespace vxm
