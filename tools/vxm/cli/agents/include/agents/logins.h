// The agent programs' sign-ins another device is shown, the same from a desktop app and from
// a connector that runs without one.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "agents/providers.h"

namespace vxm {

/// The programs whose sign-in is shown, in this order; the row of this program itself follows.
inline constexpr const char* kLoginProviders[] = {"claude", "codex", "grok", "agy"};
/// Those rows, each provider's as `state` gives it, then this program's own.
nlohmann::ordered_json loginRows(const std::function<nlohmann::ordered_json(const provider&)>& state);

}  // namespace vxm
