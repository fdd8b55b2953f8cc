/*
 * Answers questions about running processes by reading their files under /proc. One shared helper
 * splits a stat line into words and another walks the numeric folders; the process list and the
 * search for holders of a file run a callback for each id of that walk. Only the boot time and the
 * tick rate are kept between calls. A process may end between two steps, so the per-process
 * readers report that as false, an empty result or -1, and a list is no snapshot of a single
 * moment.
 */
#include "plat/procinfo.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include "procstat_posix.h"

namespace plat {

namespace detail {

bool statFields(long long pid, std::vector<std::string>& out, std::string* comm) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string all;
  // A process that ends while its file is read makes the read fail with ESRCH, which the
  // stream library reports by throwing.
  try {
    all.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;
  }
  // The name may hold blanks and parentheses itself, so it runs from the first "(" to the last
  // ")": "7 (a) b) S 1" gives the name "a) b" and the words "S" and "1".
  auto open = all.find('(');
  auto close = all.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (comm) *comm = all.substr(open + 1, close - open - 1);
  std::istringstream rest(all.substr(close + 1));
  out.clear();
  std::string w;
  while (rest >> w) out.push_back(w);
  return true;
}

void eachPid(const std::function<void(long pid)>& fn) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    char* end;
    // The conversion stops at the first character that is no digit: "self" leaves `end` on a
    // letter and is skipped, "12" leaves it on the final NUL and is passed on.
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end == 0 && pid > 0) fn(pid);
  }
  ::closedir(d);
}

}  // namespace detail

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  try {
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

bool readProcStat(long long pid, ProcStat& out) {
  std::vector<std::string> f;
  std::string comm;
  // f[n] is field n + 3 of the line, so the start time, field 22, is f[19]. With fewer than 20
  // words the call fails before it has touched `out`.
  if (pid <= 0 || !detail::statFields(pid, f, &comm) || f.size() < 20) return false;
  out.pid = static_cast<int>(pid);
  out.comm = comm;
  out.state = f[0].empty() ? 0 : f[0][0];
  out.ppid = static_cast<int>(std::strtol(f[1].c_str(), nullptr, 10));
  out.pgrp = static_cast<int>(std::strtol(f[2].c_str(), nullptr, 10));
  out.session = static_cast<int>(std::strtol(f[3].c_str(), nullptr, 10));
  out.startTicks = std::strtoull(f[19].c_str(), nullptr, 10);
  return true;
}

std::vector<ProcStat> procList() {
  std::vector<ProcStat> out;
  detail::eachPid([&](long pid) {
    ProcStat st;
    if (readProcStat(pid, st)) out.push_back(std::move(st));
  });
  return out;
}

std::vector<int> procsHolding(const std::string& path) {
  std::vector<int> out;
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return out;
  detail::eachPid([&](long pid) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fd = ::opendir(fds.c_str());
    if (!fd) return;  // another user's process, or gone
    bool holds = false;
    while (dirent* f = ::readdir(fd)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the link to the open file itself, and device plus inode identify it, so a
      // hard link or another spelling of the path counts as well.
      if (::stat((fds + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
        holds = true;
        break;
      }
    }
    ::closedir(fd);
    if (holds) out.push_back(static_cast<int>(pid));
  });
  return out;
}

std::vector<std::string> procArgv(long long pid) {
  std::vector<std::string> out;
  if (pid <= 0) return out;
  std::string all = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
  size_t at = 0;
  // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b". A last piece without its NUL runs
  // to the end of the data.
  while (at < all.size()) {
    size_t nul = all.find('\0', at);
    if (nul == std::string::npos) nul = all.size();
    out.push_back(all.substr(at, nul - at));
    at = nul + 1;
  }
  return out;
}

std::string procCmdline(long long pid) {
  if (pid <= 0) return {};
  std::string all = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
  // Only the closing NUL goes, so the text does not end in a blank. Arguments that hold blanks
  // can't be told apart here; procArgv keeps them separate.
  if (!all.empty() && all.back() == '\0') all.pop_back();
  for (char& c : all)
    if (c == '\0') c = ' ';
  return all;
}

std::string procExe(long long pid) {
  if (pid <= 0) return {};
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

long processUid(long long pid) {
  if (pid <= 0) return -1;
  // The status file's real uid, which a process that made itself non-dumpable keeps (its
  // /proc folder then shows root as the owner).
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Uid:", 0) == 0) {
      char* end = nullptr;
      long uid = std::strtol(line.c_str() + 4, &end, 10);
      return end == line.c_str() + 4 ? -1 : uid;
    }
  return -1;
}

int64_t bootTimeUnix() {
  static std::once_flag once;
  static int64_t btime = 0;
  // Read once for the whole process, with concurrent first callers waiting for the result. A
  // failed read leaves 0, which is not tried again.
  std::call_once(once, [] {
    std::ifstream f("/proc/stat");
    std::string key;
    while (f >> key) {
      if (key == "btime") {
        if (!(f >> btime)) btime = 0;
        break;
      }
      // Drops the rest of the line, so the next word read is a key again and not a number.
      std::string rest;
      std::getline(f, rest);
    }
  });
  return btime;
}

int64_t startTicksToUnixNs(uint64_t ticks) {
  static const long hz = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100L;
  }();
  const int64_t btime = bootTimeUnix();
  if (ticks == 0 || btime == 0) return 0;
  // At 100 ticks a second one tick is 10,000,000 ns: boot second 1000 and 250 ticks give
  // 1,002,500,000,000. Dividing first keeps the product far from overflow.
  return btime * 1000000000LL + static_cast<int64_t>(ticks) * (1000000000LL / hz);
}

// No atexit handlers, static destructors or stdio flushes run, so buffered output must be flushed
// before.
void exitNow(int code) { ::_exit(code); }

}  // namespace plat
