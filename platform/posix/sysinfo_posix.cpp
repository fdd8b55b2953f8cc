/*
 * Answers questions about the machine from kernel files, the C library and the zone database. The
 * text readers share one helper that gives an empty string for a file it cannot read, so a missing
 * fact comes back as empty or unknown and not as an error. Zone offsets are decoded here straight
 * from the zone file, which leaves the process's own time zone setting alone.
 */
#include "plat/sysinfo.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__)
// glibc's header is C and names _Bool, which GCC's C++ takes and clang's does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#endif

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
  // A line of only white space gives an empty string, the same as a file that cannot be opened.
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
      // One connected supply is enough, however many the machine lists.
      online = online || firstLine((dir + "online").c_str()) == "1";
    } else if (type == "Battery" && !p.battery) {
      // Only the first battery listed counts, so percent and status come from the same one.
      p.battery = true;
      const std::string cap = firstLine((dir + "capacity").c_str());
      // At most three digits and nothing else, so stoi can neither throw nor overflow: "87" gives
      // 87, while an empty text or "-1" leaves percent as it was.
      if (!cap.empty() && cap.find_first_not_of("0123456789") == std::string::npos && cap.size() < 4)
        p.percent = std::stoi(cap);
      status = firstLine((dir + "status").c_str());
      p.charging = status == "Charging";
    }
  }
  ::closedir(d);
  p.known = mains || p.battery;
  // A mains entry decides when there is one; the battery's status is asked only without it.
  // Another status, such as "Not charging", leaves ac_line at its default.
  if (mains) p.ac_line = online ? 1 : 0;
  else if (status == "Charging" || status == "Full") p.ac_line = 1;
  else if (status == "Discharging") p.ac_line = 0;
  return p;
}

bool utcTime(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }

bool localTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

namespace {

// The caller has checked that at + n lies within b. The cast keeps bytes from 0x80 up from being
// sign-extended: 00 00 0E 10 gives 3600.
uint64_t bigEndian(const std::string& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A zone name as the zone files spell them: no climbing out of their folder.
bool zoneNameOK(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '/' || name[0] == '.') return false;
  if (name.find("..") != std::string::npos) return false;
  for (unsigned char ch : name)
    if (!std::isalnum(ch) && ch != '/' && ch != '_' && ch != '-' && ch != '+') return false;
  return true;
}

}  // namespace

// The zone's offset from UTC in seconds at t, taken from the type that the last change not after t
// switched to. A refused name, an unreadable file and a malformed one all give nullopt.
std::optional<int> zoneOffset(const std::string& name, std::time_t t) {
  if (!zoneNameOK(name)) return std::nullopt;
  const char* dir = std::getenv("TZDIR");
  std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
  // O_NONBLOCK keeps the open from hanging on a FIFO. A folder opens too, but its first read fails
  // and the empty buffer then has no valid header.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string b;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || b.size() > (1u << 20)) break;
    b.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The header: magic, version, 15 reserved bytes, six counts.
  auto counts = [&](size_t at, uint64_t c[6]) {
    if (b.size() < at + 44 || b.compare(at, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; i++) c[i] = bigEndian(b, at + 20 + 4 * i, 4);
    return true;
  };
  uint64_t c[6];  // isut, isstd, leap, time, type, char
  if (!counts(0, c)) return std::nullopt;
  size_t at = 44, timeSize = 4;
  if (b[4] >= '2') {
    // Skips the first block, whose times have 4 bytes, to reach the second header. With 2 changes,
    // 2 types, 8 name characters and no other entries that is 8 + 2 + 12 + 8 = 30 bytes, so the
    // header is at 74.
    at += c[3] * 4 + c[3] + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    if (!counts(at, c)) return std::nullopt;
    at += 44;
    timeSize = 8;
  }
  uint64_t times = c[3], types = c[4];
  // This one check covers the reads of times, type indexes and type records below. The counts have
  // 32 bits each, so the 64-bit sum cannot wrap.
  if (types == 0 || b.size() < at + times * timeSize + times + types * 6) return std::nullopt;
  size_t idx = at + times * timeSize, info = idx + times;
  auto offsetOf = [&](uint64_t type) -> std::optional<int> {
    if (type >= types) return std::nullopt;
    // A type record has 6 bytes and starts with a signed offset: FF FF B9 B0 is -18000, five hours
    // west.
    return static_cast<int>(static_cast<int32_t>(bigEndian(b, info + type * 6, 4)));
  };
  int64_t when = static_cast<int64_t>(t);
  std::optional<uint64_t> last;
  for (uint64_t i = 0; i < times; i++) {
    uint64_t raw = bigEndian(b, at + i * timeSize, timeSize);
    // A 4-byte time is narrowed to 32 bits first, or a change before 1970 would read as one far in
    // the future.
    int64_t tr = timeSize == 8 ? static_cast<int64_t>(raw) : static_cast<int64_t>(static_cast<int32_t>(raw));
    // Times are in ascending order, so the first later one ends the search; a change exactly at t
    // already applies.
    if (tr > when) break;
    last = static_cast<unsigned char>(b[idx + i]);
  }
  // Before the first change: the zone's first type.
  return offsetOf(last.value_or(0));
}

SysResult<Fd> openControllingTerminal() {
  // Reaches the terminal even when the standard streams are redirected, and fails when the process
  // has no controlling terminal.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(SysError(errno));
  return Fd(fd);
}

bool cpuHasAVX2() {
#if defined(__x86_64__)
  // The loader's own reading, so no cpuid runs here: the compiler's runtime would probe the
  // processor again at every start, and each cpuid leaves a virtual machine's guest.
  static const bool yes = CPU_FEATURE_ACTIVE(AVX2);
  return yes;
#else
  return false;
#endif
}

}  // namespace plat
