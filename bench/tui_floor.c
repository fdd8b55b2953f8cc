/* The floor of the full-screen client's key latency: on a terminal in raw mode, each read of
   keys is answered by one write of the same bytes, the least a program can do per key.
   Usage: tui_floor   (ends at end of input or on Ctrl-D) */
#include <termios.h>
#include <unistd.h>

int main(void) {
  struct termios old, raw;
  int tty = tcgetattr(0, &old) == 0;
  if (tty) {
    raw = old;
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
  }
  char buf[8192];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0 || (n == 1 && buf[0] == 4)) break;
    if (write(1, buf, (size_t)n) < 0) break;
  }
  if (tty) tcsetattr(0, TCSANOW, &old);
  return 0;
}
