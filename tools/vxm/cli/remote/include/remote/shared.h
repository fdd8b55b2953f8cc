// The computers other people's groups lend to this device: the grantee's own record of each
// share ("shared.json" in the device folder), which of them are live, and which one a name on
// the command line stands for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "remote/remote.h"

namespace vxm {

/// One computer shared with this device.
struct rcShared {
  std::string Grant;    ///< "grant": the share id
  std::string Device;   ///< "device": the shared computer's device id
  std::string Noise;    ///< "noise": its X25519 public key (raw; base64 in the file)
  std::string SSH;      ///< "ssh": its SSH Ed25519 public key (raw; base64 in the file)
  std::string Name;     ///< "name"
  std::string Scope;    ///< "scope": "sessions" or "shell"
  int64_t Expires = 0;  ///< "expires": Unix seconds

  nlohmann::ordered_json json() const;
  /// A record from JSON; an error for a field of the wrong type, bad base64 or a key that is
  /// not 32 bytes.
  static base::Result<rcShared> parse(const nlohmann::json& v);
};

/// The records of a "shared.json" text in file order; a text that is no JSON array gives none,
/// and a record of the wrong shape is left out.
std::vector<rcShared> readSharedList(std::string_view text);
/// The live records (ending after `now`), in file order.
std::vector<rcShared> sharedLive(rcLocal& r);
/// Writes the live records of the list as "shared.json" (whole, 0600).
base::Error saveShared(rcLocal& r, const std::vector<rcShared>& list);
/// Reads, changes and writes the list under the lock of "shared.lock", so that two commands
/// changing it at once both keep their change.
base::Error changeShared(rcLocal& r, const std::function<void(std::vector<rcShared>&)>& change);
/// The shared computer a name stands for (the last matching record wins), as a device.
std::optional<groupDevice> sharedDevice(rcLocal& r, const std::string& name);
/// The device of one record.
groupDevice sharedAsDevice(const rcShared& s);
/// A device argument resolved to a member, else to a computer shared with this device; one not
/// found is looked up again after the log is fetched from the service (within 10 s).
base::Result<groupDevice> resolveDevice(rcLocal& r, const base::Context& ctx, const std::string& arg);

}  // namespace vxm
