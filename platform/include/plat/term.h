// Terminal questions about the standard handles.
#pragma once

namespace plat {

/// True when descriptor `fd` is a terminal.
bool isTty(int fd);

}  // namespace plat
