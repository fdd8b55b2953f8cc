// Which login a run uses: the account option and the account choice.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vxm {

/// Removes the account option ("--account NAME", "--account=NAME"; a later one wins; "--"
/// ends the walk) and gives (account name, the rest). Without one the name is VEXMOOR_ACCOUNT.
std::pair<std::string, std::vector<std::string>> takeAccount(std::vector<std::string> args);

/// Chooses the login for this run before any command runs; an error ends the process with 2.
base::Error pickAccount(const std::string& command, const std::string& account, const std::string& server);

}  // namespace vxm
