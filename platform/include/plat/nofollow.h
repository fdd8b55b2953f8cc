// Files opened so that no symbolic link is followed on the way, and the calls on the opened
// descriptor that let a caller check what it really opened. A path checked first and opened
// later can have a link swapped into it meanwhile; these calls refuse such a path instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "plat/fd.h"

namespace plat {

/// Open flags beyond those of plat/fs.h.
namespace nfflags {
extern const int nonBlock;  ///< never block on opening or reading a pipe or device
}

enum class FileType { none, regular, directory, symlink, other };

/// What stat(2) says of a file, as far as callers compare it.
struct FileInfo {
  FileType type = FileType::none;
  uint64_t size = 0;
  uint64_t dev = 0, ino = 0;  ///< identity: same pair, same file
  uint64_t nlink = 0;
  unsigned mode = 0;  ///< permission bits only
  uint32_t uid = 0;   ///< owner
  int64_t mtimeNs = 0;
};

/// Looks at a path; `follow` false judges a link itself.
SysError statPath(const std::string& path, bool follow, FileInfo& out);
/// Looks at an open descriptor.
SysError statFd(int fd, FileInfo& out);
/// Looks at the running program's own file: the one this process was started from, even when
/// its path has since been given to another file (an update replaced it).
SysError statRunningProgram(FileInfo& out);
/// True when both name the same file (device and inode).
inline bool sameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

/// Opens an absolute path without following a symbolic link at any step (a link anywhere in
/// it gives `errLoop`). `flags` are oflags; close-on-exec is always added.
SysResult<Fd> openNoLinks(const std::string& path, int flags, unsigned mode = 0600);
/// Opens one name inside an open folder, never following a link in its place.
SysResult<Fd> openAt(int dirFd, const std::string& name, int flags, unsigned mode = 0600);
/// renameat(2) within one open folder.
SysError renameAt(int dirFd, const std::string& from, const std::string& to);
/// unlinkat(2) of a file in an open folder.
SysError unlinkAt(int dirFd, const std::string& name);

/// One entry of a folder, its type as the folder says it (links not followed).
struct DirEntry {
  std::string name;
  FileType type = FileType::none;
};
/// The entries of a folder other than "." and "..", in the order the folder gives them.
SysError listDir(const std::string& path, std::vector<DirEntry>& out);

/// ftruncate(2).
SysError truncateFd(int fd, uint64_t size);
/// fchmod(2).
SysError chmodFd(int fd, unsigned mode);
/// One pread(2) at `offset`, retried on EINTR.
IoResult readAt(int fd, std::span<char> buf, uint64_t offset);

}  // namespace plat
