/*
 * Moves a path into the trash under the user's data folder as a pair: the item in "files" and a
 * record of its old path and date in "info". The record is made first because it claims the name,
 * and it is removed again when writing it or moving the item fails.
 */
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
      // The high half of the byte comes first: "%" is 0x25 and becomes "%25".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

SysError moveToTrash(const std::string& absPath) {
  std::string data = dataHome();
  if (data.empty()) return SysError(ENOENT);
  std::string trash = data + "/Trash";
  if (SysError e = makeFolders(trash + "/files", 0700)) return e;
  if (SysError e = makeFolders(trash + "/info", 0700)) return e;

  std::string base = absPath.substr(absPath.find_last_of('/') + 1);
  // A path that ends in a slash has no last part and is refused.
  if (base.empty()) return SysError(EINVAL);
  // The info file is created exclusively first: it reserves the name against other trashers.
  std::string name = base;
  Fd fd;
  for (int i = 1; i < 10000; i++) {
    auto made =
        openFd(trash + "/info/" + name + ".trashinfo", oflags::write | oflags::create | oflags::exclusive, 0600);
    if (made) {
      fd = std::move(*made);
      break;
    }
    if (!made.error().is(EEXIST)) return made.error();
    // Names tried for n.txt are n.txt, n.txt.1, n.txt.2 and so on; an error other than EEXIST ends
    // the search at once.
    name = base + "." + std::to_string(i);
  }
  if (!fd.valid()) return SysError(EEXIST);
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string info = "[Trash Info]\nPath=" + encodePath(absPath) + "\nDeletionDate=" + when + "\n";
  IoResult w = writeAll(fd.get(), info);
  fd.reset();
  std::string infoPath = trash + "/info/" + name + ".trashinfo";
  if (w.err) {
    ::unlink(infoPath.c_str());
    return w.err;
  }
  if (::rename(absPath.c_str(), (trash + "/files/" + name).c_str()) != 0) {
    // The errno is saved before unlink can overwrite it. A rename cannot cross file systems, so
    // that case ends here with the item left in place.
    SysError e(errno);
    ::unlink(infoPath.c_str());
    return e;
  }
  return {};
}

}  // namespace plat
