// The device list, read from the verified group only.
#include "remote/devices.h"

#include <algorithm>

#include "base/codec.h"

namespace vxm {

nlohmann::ordered_json rcDeviceJSON::json() const {
  nlohmann::ordered_json v{{"id", id},         {"name", name}, {"kind", kind}, {"fingerprint", fingerprint},
                           {"online", online}, {"this", self}};
  if (!addedBy.empty()) v["added_by"] = addedBy;
  v["added_at"] = addedAt;
  if (!noise.empty()) v["noise"] = noise;
  return v;
}

std::vector<rcDeviceJSON> deviceList(rcLocal& r, const std::vector<std::string>& online) {
  group g = r.grp();
  std::string me = r.keys ? r.keys->id() : "";
  // Devices added in the same second keep the log's order, so a list never swaps two rows
  // between one reading and the next.
  std::vector<const groupDevice*> members;
  for (const auto& [id, d] : g.Devices)
    if (!d.Revoked) members.push_back(&d);
  std::stable_sort(members.begin(), members.end(), [](const groupDevice* a, const groupDevice* b) {
    return a->AddedAt != b->AddedAt ? a->AddedAt < b->AddedAt : a->Seq < b->Seq;
  });
  std::vector<rcDeviceJSON> out;
  for (const groupDevice* m : members) {
    const groupDevice& d = *m;
    const std::string& id = d.ID;
    rcDeviceJSON row;
    row.id = id;
    row.name = d.Name;
    row.kind = d.Kind;
    row.fingerprint = rcFingerprint(id);
    row.online = std::find(online.begin(), online.end(), id) != online.end();
    row.self = !me.empty() && id == me;
    // The adder is named even when it has been revoked since; a device that added itself is
    // the first one and has no adder to show.
    if (d.AddedBy != id)
      if (auto by = g.Devices.find(d.AddedBy); by != g.Devices.end()) row.addedBy = by->second.Name;
    row.addedAt = d.AddedAt;
    if (!d.Noise.empty()) row.noise = base::encodeBase64(d.Noise);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vxm
