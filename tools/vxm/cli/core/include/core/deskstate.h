// The desk state folder: where the desk host and the local agent programs' features keep
// their files on this computer.
#pragma once

#include <string>

#include "core/settings.h"

namespace vxm {

struct client;

/// VEXMOOR_ZEZAZE_DIR when set and not empty, else ~/.config/vexmoor/zezaze, else "zezaze" in
/// the settings' config folder. Only computed, never made.
std::string deskStateDir(const settings& s);
/// The same for the client's settings.
std::string deskStateDir(const client& c);

}  // namespace vxm
