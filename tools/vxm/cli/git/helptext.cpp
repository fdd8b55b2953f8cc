// The usage texts of the git commands.
#include "gitcmd.h"

namespace vxm {

extern constexpr std::string_view kGitCredentialHelp =
    R"txt(vxm git-credential get|store|erase   git's credential helper for your Vexmoor git host
  git runs it after vxm git-setup; it reads git's request on stdin.
)txt";

}  // namespace vxm
