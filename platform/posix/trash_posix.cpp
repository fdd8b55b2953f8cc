#include "plat/trash.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "plat/fs.h"

namespace plat {

namespace {

// Percent-encodes a path for the Path= key of a .trashinfo file (RFC 2396 escaping, "/" kept).
std::string encodePath(const std::string& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

int moveToTrash(const std::string& absPath) {
  std::string data = dataHome();
  if (data.empty()) return ENOENT;
  std::string trash = data + "/Trash";
  if (int rc = mkdirAll(trash + "/files", 0700); rc != 0) return rc;
  if (int rc = mkdirAll(trash + "/info", 0700); rc != 0) return rc;

  std::string base = absPath.substr(absPath.find_last_of('/') + 1);
  if (base.empty()) return EINVAL;
  // The info file is created exclusively first: it reserves the name against other trashers.
  std::string name = base;
  int fd = -1;
  for (int i = 1; i < 10000; i++) {
    fd = openFile(trash + "/info/" + name + ".trashinfo", oflags::write | oflags::create | oflags::exclusive, 0600);
    if (fd >= 0) break;
    if (fd != -EEXIST) return -fd;
    name = base + "." + std::to_string(i);
  }
  if (fd < 0) return EEXIST;
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string info = "[Trash Info]\nPath=" + encodePath(absPath) + "\nDeletionDate=" + when + "\n";
  IoResult w = writeAll(fd, info);
  ::close(fd);
  std::string infoPath = trash + "/info/" + name + ".trashinfo";
  if (w.err != 0) {
    ::unlink(infoPath.c_str());
    return w.err;
  }
  if (::rename(absPath.c_str(), (trash + "/files/" + name).c_str()) != 0) {
    int e = errno;
    ::unlink(infoPath.c_str());
    return e;
  }
  return 0;
}

}  // namespace plat
