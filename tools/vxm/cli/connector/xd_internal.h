// What the files of `vxm xd` share. Private to this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "member.h"

namespace vxm {

using args_t = std::vector<std::string>;

/// A value option's value; empty when absent or empty (both count as absent).
std::string optValue(const rcArgs& a, const std::string& opt);
/// A whole decimal number; 0 for anything else.
int64_t wholeNumber(const std::string& v);
/// Runs the command in the folder within the limit; an error unless it exits 0.
base::Error runCmdTimeout(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& argv,
                          std::chrono::seconds limit);
/// The verbs that name another device, after this device's view is open.
base::Error xdRemoteVerb(rcLocal& r, const base::Context& ctx, const std::string& verb, const args_t& args);

}  // namespace vxm
