// Terminal questions about the standard handles, raw mode and the window size.
#pragma once

#include <functional>

#include "plat/error.h"

namespace plat {

/// True when descriptor `fd` is a terminal.
bool isTty(int fd);

/// Puts the terminal on `fd` into raw mode: keys arrive byte by byte, unechoed, with no line
/// editing, no signals from Ctrl+C or Ctrl+\ and no flow control; output is not post-processed
/// (a newline moves down only). `restore` puts the old modes back.
SysError makeRaw(int fd, std::function<void()>& restore);

/// The window size of the terminal on `fd`; false when it is not a terminal or the size is unknown.
bool windowSize(int fd, int& rows, int& cols);

}  // namespace plat
