// A terminal mode for a question answered by one key.
#pragma once

#include <functional>

#include "plat/error.h"

namespace plat {

/// Puts the terminal on `fd` into key mode: each key arrives at once and unechoed, and Ctrl+C,
/// Ctrl+D and Ctrl+\ arrive as their bytes instead of a signal or the end of input; Enter still
/// arrives as a line feed and output is processed as usual. `restore` puts the old modes back.
SysError makeKeyMode(int fd, std::function<void()>& restore);

}  // namespace plat
