// The usage texts of this folder's commands. Constant-initialised, so code that runs before
// main may use them.
#pragma once

#include <string_view>

namespace vxm::helptext {

extern const std::string_view headless;
extern const std::string_view chat;
extern const std::string_view narration;
extern const std::string_view ready;
extern const std::string_view pipe;
extern const std::string_view relay;
extern const std::string_view term;
extern const std::string_view files;

}  // namespace vxm::helptext
