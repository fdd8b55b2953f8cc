// This computer as a project's build runner: its settings, the containment self-test and its
// probe, the claim loop that runs jobs in the sandbox, the jobs command and show-page posts.
#pragma once

#include <string>
#include <vector>

#include "core/commands.h"

namespace vxm {

/// The rows and usage texts of runner, job and tv.
commandSet runnerCommands();

/// `vxm __runner-probe FILE [DIR...]`, run inside the sandbox: 0 when nothing was reached, 3
/// when something was (its line on stdout), 2 without arguments.
int runnerProbeMain(const std::vector<std::string>& args);

}  // namespace vxm
