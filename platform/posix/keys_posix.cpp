/*
 * Switches a terminal to unbuffered, unechoed input without signal keys; the closure it sets puts
 * the saved settings back.
 */
#include "plat/keys.h"

#include <termios.h>

#include <cerrno>

namespace plat {

SysError makeKeyMode(int fd, std::function<void()>& restore) {
  struct termios old {};
  if (::tcgetattr(fd, &old) != 0) return SysError(errno);
  struct termios keys = old;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  // A read returns at one byte, with no timer.
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &keys) != 0) return SysError(errno);
  restore = [fd, old] { ::tcsetattr(fd, TCSANOW, &old); };
  return {};
}

}  // namespace plat
