// Private to the git commands.
#pragma once

#include <string_view>

namespace vxm {

extern const std::string_view kGitCredentialHelp;

}  // namespace vxm
