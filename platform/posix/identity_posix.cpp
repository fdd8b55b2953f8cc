/*
 * Reports the kernel's node name, empty if uname fails, and the real user id.
 */
#include "plat/identity.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace plat {

std::string hostName() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

unsigned currentUid() { return static_cast<unsigned>(::getuid()); }

}  // namespace plat
