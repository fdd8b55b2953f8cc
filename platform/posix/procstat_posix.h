// The one reader of /proc/PID/stat lines and the one walk of /proc that the process calls share.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plat::detail {

/// The fields of /proc/PID/stat after the command name (which may hold blanks and ")"):
/// out[0] is field 3 (state); `comm` gets field 2. False when unreadable.
bool statFields(long long pid, std::vector<std::string>& out, std::string* comm = nullptr);
/// Calls `fn` with the id of every process /proc lists now, in its order.
void eachPid(const std::function<void(long pid)>& fn);

}  // namespace plat::detail
