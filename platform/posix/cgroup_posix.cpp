/*
 * Works on cgroup v2 groups through plain file system calls: a group is a folder, and its
 * processes are listed in a file inside it. The path of the process's own group is joined from two
 * proc files, one giving the mount point and the other the path below it. Killing and removing
 * walk the tree by calling themselves on each child folder. The kernel refuses to remove a group
 * that still holds processes, so a kill comes before a remove.
 */
#include "plat/cgroup.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace plat {

namespace {

// A file that cannot be opened reads as an empty string, so a group that has gone looks like one
// without processes.
std::string readSmall(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The mount point and root of the cgroup2 file system from /proc/self/mountinfo.
bool unifiedMount(std::string& point, std::string& root) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    // The number of optional fields before " - " varies, so the line is split there: the type is
    // the first word after it, root and mount point the fourth and fifth from the start.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, devno;
    head >> id >> parent >> devno >> root >> point;
    return !point.empty();
  }
  return false;
}

SysError writeWord(const std::string& path, const char* word) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return SysError(errno);
  size_t n = std::char_traits<char>::length(word);
  ssize_t w = ::write(fd, word, n);
  // A short write sets no errno and is reported as EIO; the value is taken before close can change
  // errno.
  int e = w == static_cast<ssize_t>(n) ? 0 : (w < 0 ? errno : EIO);
  ::close(fd);
  return SysError(e);
}

}  // namespace

std::string cgroupOwnFolder() {
  std::string point, root;
  if (!unifiedMount(point, root)) return {};
  std::istringstream f(readSmall("/proc/self/cgroup"));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    std::string rel = line.substr(3);
    // A cgroup namespace or a bind mount of a sub-tree shows paths from its own root.
    if (root != "/" && rel.rfind(root, 0) == 0) rel = rel.substr(root.size());
    if (rel.empty() || rel == "/") return point;
    return point + (rel[0] == '/' ? "" : "/") + rel;
  }
  return {};
}

SysError cgroupMake(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? SysError() : SysError(errno); }

SysResult<Fd> cgroupOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError(errno));
  return Fd(fd);
}

std::vector<int> cgroupProcs(const std::string& path) {
  std::vector<int> out;
  std::istringstream f(readSmall(path + "/cgroup.procs"));
  for (int pid; f >> pid;) out.push_back(pid);
  return out;
}

std::vector<std::string> cgroupChildren(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && e->d_type == DT_DIR) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

SysError cgroupKill(const std::string& path) {
  SysError e = writeWord(path + "/cgroup.kill", "1");
  // A missing file leads on to the loop below; success and other errors are final.
  if (!e.is(errNotFound)) return e;
  // Before cgroup.kill (Linux 5.14): what is listed is killed until nothing new turns up; a
  // process forking meanwhile shows up in the next listing.
  for (int round = 0; round < 100; round++) {
    bool any = false;
    for (const auto& child : cgroupChildren(path)) (void)cgroupKill(path + "/" + child);
    for (int pid : cgroupProcs(path)) {
      any = true;
      ::kill(pid, SIGKILL);
    }
    if (!any) return {};
    ::usleep(2000);
  }
  return {};
}

SysError cgroupRemove(const std::string& path) {
  // Children go first because rmdir refuses a group that has any. A child that stays makes the
  // parent's rmdir fail too, so its dropped error still shows.
  for (const auto& child : cgroupChildren(path)) (void)cgroupRemove(path + "/" + child);
  return ::rmdir(path.c_str()) == 0 ? SysError() : SysError(errno);
}

}  // namespace plat
