// The long help texts, kept apart from the help logic so the logic reads on one screen.
// Every text ends with its own newline. All are constant-initialised, so any code that runs
// before main may use them.
#pragma once

#include <string_view>

namespace vxm::helptext {

/// The general usage text up to its two closing lines.
extern const std::string_view general;
/// The two closing lines; "{}" takes the built-in service address.
extern const std::string_view generalClosing;
/// `vxm help json`.
extern const std::string_view json;

// The usage texts of commands whose folders are not built yet.
extern const std::string_view accounts;
extern const std::string_view desk;
/// The desktop app's one line, for "vxm desk -h".
extern const std::string_view deskLine;
extern const std::string_view ssh;
extern const std::string_view mcp;

}  // namespace vxm::helptext
