// The usage texts of this folder's commands. Constant-initialised, so code that runs before
// main may use them.
#pragma once

#include <string_view>

namespace vxm::helptext {

extern const std::string_view whoami;
extern const std::string_view status;
extern const std::string_view token;
extern const std::string_view logout;
extern const std::string_view version;

}  // namespace vxm::helptext
