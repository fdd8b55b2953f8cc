/*
 * Queries a terminal and switches it to raw mode by descriptor, handing back a closure that undoes
 * the switch.
 */
#include "plat/term.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace plat {

bool isTty(int fd) { return ::isatty(fd) == 1; }

SysError makeRaw(int fd, std::function<void()>& restore) {
  struct termios old {};
  if (::tcgetattr(fd, &old) != 0) return SysError(errno);
  struct termios raw = old;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return SysError(errno);
  // Set only on success. The closure keeps the descriptor's number, not the descriptor, so fd must
  // still be open when it runs.
  restore = [fd, old] { ::tcsetattr(fd, TCSANOW, &old); };
  return {};
}

bool windowSize(int fd, int& rows, int& cols) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return false;
  rows = ws.ws_row;
  cols = ws.ws_col;
  // A terminal that reports a zero size counts as having none.
  return rows > 0 && cols > 0;
}

}  // namespace plat
