// Help texts shared by every command.
#pragma once

#include <string>
#include <vector>

namespace vxm {

/// The general usage text (`vxm help`, and stderr of `vxm relay` without --sock); its last
/// line names the commands it lists that this build does not carry.
const std::string& usageText();
/// The command words its command lines name, once each, in order (what the unknown-command
/// suggestions search).
const std::vector<std::string>& usageWords();
/// The environment-variable table as `vxm help env` prints it.
std::string envHelp();

}  // namespace vxm
