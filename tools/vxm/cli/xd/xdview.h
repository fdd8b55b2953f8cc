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

/// The title of a tab's session row and whether the session has no transcript yet. Called
/// with the tab's `mu` held.
std::pair<std::string, bool> xdTabTitle(const deskTab& t, const std::string& stateDir);

}  // namespace vxm
