// Who and where this process runs: the computer's name and the user.
#pragma once

#include <string>

namespace plat {

/// The node name of uname(2); empty when the system gives none.
std::string hostName();

/// The real user id of this process.
unsigned currentUid();

}  // namespace plat
