// Child login folders: the folders of the desktop tabs' own logins and their record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "core/loginstore.h"

namespace vxm {

/// The record "kid.json" of a child folder.
struct kidInfo {
  std::string Name;    ///< "name", always written
  std::string Family;  ///< "family", left out when empty
  int64_t EndsAt = 0;  ///< "ends_at", left out when 0
  int Pid = 0;         ///< "pid", left out when 0
  std::string Error;   ///< "error", left out when empty
};

/// Whether the desk host mints child logins for the settings' account (VEXMOOR_DESK_KIDS
/// "0"/"1", else whether their config folder is a desktop account folder).
bool kidsOn(const settings& s);
/// The config folder's cleaned path followed by ".kids".
std::string kidsRoot(const std::string& configFolder);
/// The tab's folder name: every character outside [A-Za-z0-9_-] as one "_", cut to 40 bytes.
std::string kidFolderName(const std::string& name);
/// The child folder of a tab under the config folder's kids root (not created).
std::string kidDir(const std::string& configFolder, const std::string& name);
/// (ok, record): ok when "kid.json" in the folder was read and parsed.
std::pair<bool, kidInfo> kidFolder(const std::string& dir);
/// Replaces "kid.json" (0600, by rename); reports nothing.
void kidWrite(const std::string& dir, const kidInfo& rec);
/// The login of a child folder's login file, waiting up to 8 s for the desk host to write it;
/// errNotSignedIn at once when the folder is no child folder.
base::Result<credentials> kidWaitCreds(const std::string& path, const std::string& server);

}  // namespace vxm
