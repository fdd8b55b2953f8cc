#include "plat/term.h"

#include <unistd.h>

namespace plat {

bool isTty(int fd) { return ::isatty(fd) == 1; }

}  // namespace plat
