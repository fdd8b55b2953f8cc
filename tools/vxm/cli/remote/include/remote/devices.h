// The device list: the group's current members as the person and the other features see them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/remote.h"

namespace vxm {

/// One row of the device list.
struct rcDeviceJSON {
  std::string id, name, kind, fingerprint;
  bool online = false;
  bool self = false;    ///< "this"
  std::string addedBy;  ///< the adder's name; empty for a device that added itself or an unknown adder
  int64_t addedAt = 0;
  std::string noise;  ///< standard base64; empty when unknown
  nlohmann::ordered_json json() const;
};

/// The members that are not revoked, oldest first; "online" for the ids given, "this" for this
/// device when its keys are loaded.
std::vector<rcDeviceJSON> deviceList(rcLocal& r, const std::vector<std::string>& online);

}  // namespace vxm
