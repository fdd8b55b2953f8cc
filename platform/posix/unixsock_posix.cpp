/*
 * Small wrappers over socket and file status calls; the owner queries use lstat, so a symbolic
 * link is refused and not followed.
 */
#include "plat/unixsock.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace plat {

// The peer reads end of file after the data already sent, while this side can still receive.
SysError shutdownWrite(int fd) { return ::shutdown(fd, SHUT_WR) == 0 ? SysError() : SysError(errno); }

SysError folderOwner(const std::string& path, long& uid, unsigned& mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return SysError(errno);
  if (!S_ISDIR(st.st_mode)) return SysError(ENOTDIR);
  uid = static_cast<long>(st.st_uid);
  mode = static_cast<unsigned>(st.st_mode & 07777);
  return {};
}

SysError socketOwner(const std::string& path, long& uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return SysError(errno);
  if (!S_ISSOCK(st.st_mode)) return SysError(ENOTDIR);
  uid = static_cast<long>(st.st_uid);
  return {};
}

}  // namespace plat
