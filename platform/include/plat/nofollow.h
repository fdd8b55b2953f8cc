// Files opened so that no symbolic link is followed on the way, and the calls on the opened
// descriptor that let a caller check what it really opened. A path checked first and opened
// later can have a link swapped into it meanwhile; these calls refuse such a path instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plat/fd.h"

namespace plat {

/// Open flags beyond those of plat/fs.h.
namespace nfflags {
extern const int nonBlock;    ///< never block on opening or reading a pipe or device
extern const int noTerminal;  ///< a terminal opened never becomes this process's own
}  // namespace nfflags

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

/// The target of a symbolic link, as stored in it.
SysResult<std::string> readLink(const std::string& path);
/// The path with every link, "." and ".." resolved (realpath(3)).
SysResult<std::string> resolvePath(const std::string& path);

/// A folder that every call below stays inside: a relative name never resolves outside it,
/// neither through ".." nor through a link (one made by an earlier call included). Names are
/// relative paths with "/" separators; an absolute name, or one whose steps leave the folder,
/// fails with `errPerm`.
class ConfinedDir {
 public:
  /// Opens the folder itself (its own path may hold links).
  static SysResult<ConfinedDir> open(const std::string& path);
  /// Makes each missing folder of `name` with `mode`; an existing folder is fine.
  SysError makeDirs(const std::string& name, unsigned mode);
  /// Creates a new file (failing with `errExists` when the name is taken) for writing.
  SysResult<Fd> createFile(const std::string& name, unsigned mode);
  /// Makes a symbolic link `name` holding `target` (the target itself is not checked here).
  SysError makeLink(const std::string& target, const std::string& name);
  /// Opens an existing regular file for reading; a link in its place fails with `errLoop`.
  SysResult<Fd> openRead(const std::string& name);
  /// Looks at the entry itself (a link is judged as a link).
  SysError stat(const std::string& name, FileInfo& out);
  /// Renames one entry over another, both inside the folder.
  SysError rename(const std::string& from, const std::string& to);
  /// Removes a file or link (never what a link points to).
  SysError remove(const std::string& name);
  /// Sets the modification (and access) time of the entry itself, in Unix seconds.
  SysError setTime(const std::string& name, int64_t unixSeconds);

 private:
  /// The folder holding the last step of `name`, and that step; `errPerm` for a bad step.
  SysResult<std::pair<Fd, std::string>> parentOf(const std::string& name);
  Fd dir_;
};

}  // namespace plat
