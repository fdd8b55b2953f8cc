// Private to the git commands.
#pragma once

#include <string_view>

namespace vxm {

extern const std::string_view kGitCredentialHelp;
extern const std::string_view kGitSetupHelp;
extern const std::string_view kGitHelp;

}  // namespace vxm
