// The viewer pieces the tab's output pump and the tests use. Private to the socket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deskhost/host.h"

namespace vxm {

/// Gathers chunks for up to 25 ms or 60 KiB and passes each gathering to `write`; ends when
/// the queue closes (what was gathered is written first) or a write fails (its error).
base::Error xdPump(base::Chan<std::string>& ch, const std::function<base::Error(std::string_view)>& write);
/// The title of a tab's session row and whether the session has no transcript yet. Called
/// with the tab's `mu` held.
std::pair<std::string, bool> xdTabTitle(const deskTab& t, const std::string& stateDir);

}  // namespace vxm
