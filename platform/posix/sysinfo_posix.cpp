#include "plat/sysinfo.h"

#include <cerrno>
#include <dirent.h>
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

PowerStatus powerStatus(const char* root) {
  PowerStatus p;
  DIR* d = ::opendir(root);
  if (!d) return p;
  bool mains = false, online = false;
  std::string status;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string(root) + "/" + e->d_name + "/";
    const std::string type = firstLine((dir + "type").c_str());
    if (type == "Mains") {
      mains = true;
      online = online || firstLine((dir + "online").c_str()) == "1";
    } else if (type == "Battery" && !p.battery) {
      p.battery = true;
      const std::string cap = firstLine((dir + "capacity").c_str());
      if (!cap.empty() && cap.find_first_not_of("0123456789") == std::string::npos && cap.size() < 4)
        p.percent = std::stoi(cap);
      status = firstLine((dir + "status").c_str());
      p.charging = status == "Charging";
    }
  }
  ::closedir(d);
  p.known = mains || p.battery;
  if (mains) p.ac_line = online ? 1 : 0;
  else if (status == "Charging" || status == "Full") p.ac_line = 1;
  else if (status == "Discharging") p.ac_line = 0;
  return p;
}

bool utcTime(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }

bool localTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

SysResult<Fd> openControllingTerminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(SysError(errno));
  return Fd(fd);
}

}  // namespace plat
