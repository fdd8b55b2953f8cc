// Help texts shared by every command.
#pragma once

#include <string>

namespace vxm {

/// The general usage text (`vxm help`, and stderr of `vxm relay` without --sock).
const std::string& usageText();
/// The environment-variable table as `vxm help env` prints it.
std::string envHelp();

}  // namespace vxm
