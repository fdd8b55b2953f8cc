#include "plat/sysinfo.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace plat {

namespace {

// The first line of a small kernel file, without surrounding white space.
std::string firstLine(const char* path) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return {};
  size_t a = line.find_first_not_of(" \t\r");
  size_t b = line.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : line.substr(a, b - a + 1);
}

}  // namespace

std::string hostName() { return firstLine("/proc/sys/kernel/hostname"); }

std::string kernelRelease() { return firstLine("/proc/sys/kernel/osrelease"); }

machineFacts machine() {
  return {firstLine("/sys/class/dmi/id/sys_vendor"), firstLine("/sys/class/dmi/id/product_name"),
          firstLine("/sys/class/dmi/id/product_family")};
}

bool utcTime(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }

bool localTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

SysResult<Fd> openControllingTerminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(SysError(errno));
  return Fd(fd);
}

}  // namespace plat
