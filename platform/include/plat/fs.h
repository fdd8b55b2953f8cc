// The file-system calls that need modes, descriptors or locks; plain path work uses
// std::filesystem directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/error.h"
#include "plat/fd.h"

namespace plat {

/// The home folder ($HOME, else the password database); empty when unknown.
std::string homeDir();
/// This account's home folder as the password database has it, whatever $HOME says; empty
/// when unknown.
std::string accountHome();
/// The working folder; empty when it cannot be named.
std::string currentDir();
/// The user's login shell from the password database, else $SHELL, else /bin/sh.
std::string loginShell();
/// $XDG_DATA_HOME, else ~/.local/share; empty without a home.
std::string dataHome();
/// $XDG_CACHE_HOME, else ~/.cache; empty without a home.
std::string cacheHome();
/// $XDG_CONFIG_HOME, else ~/.config; empty without a home.
std::string configHome();
/// $XDG_RUNTIME_DIR when it is set and is a folder we own; empty otherwise.
std::string runtimeDir();
/// The folder of this user's terminal-window sockets, shared by the programs that find them:
/// "vexmoor-term-UID" in the runtime folder (else in the data folder's "vexmoor", or in
/// $VEXMOOR_TERM_TEST_CONFIG), with "-t%08x" of that test folder's folded hash appended under one.
std::string termSocketFolder();
/// The system's temporary folder ($TMPDIR, else /tmp).
std::string tempDir();
/// Creates a new, empty folder (mode 0700) named `prefix` followed by six random characters
/// (mkdtemp); `prefix` holds the parent path. Returns the folder's path, or the error.
SysResult<std::string> makeTempDir(const std::string& prefix);

/// Reads an environment variable; empty when unset.
std::string getEnv(const char* name);
/// True when the variable is set (possibly empty).
bool hasEnv(const char* name);
/// Sets a variable in this process's environment (inherited by children).
void setEnv(const char* name, const std::string& value);
/// Removes a variable from this process's environment.
void unsetEnv(const char* name);
/// This process's whole environment as NAME=VALUE entries.
std::vector<std::string> environment();

/// Opens a file as an owned descriptor, always close-on-exec; or the error.
SysResult<Fd> openFd(const std::string& path, int flags, unsigned mode = 0600);
/// A new file without a name in the temporary folder, open for reading and writing, for data
/// too big to keep in memory; it is gone once closed.
SysResult<Fd> openScratchFile();
/// Moves a descriptor's offset back to the start of its file.
SysError rewindFd(int fd);
/// Copies the file `from` from its offset to its end into `to` (a file, pipe or socket) inside
/// the system, without a pass through this process's memory. `errNotSupported`-like errors
/// (EINVAL, ENOSYS) come back before any byte moved, so the caller can copy the plain way.
IoResult sendFileTo(int to, int from);
/// Creates a folder and its parents with `mode` (`errNotDir` when a step is a file).
SysError makeFolders(const std::string& path, unsigned mode);
/// Bytes an unprivileged writer may still use on the file system that holds `path` (statvfs).
SysResult<uint64_t> freeBytes(const std::string& path);
/// mkdir(2) of one folder; `errExists` when the name is taken.
SysError makeFolder(const std::string& path, unsigned mode);
/// Sets a file's mode.
SysError chmodPath(const std::string& path, unsigned mode);
/// fsync of a descriptor.
SysError syncFd(int fd);
/// fsync of a folder (so a rename in it is durable); errors ignored.
void syncDir(const std::string& dir);
/// rename(2).
SysError renamePath(const std::string& from, const std::string& to);
/// rename(2) that never replaces what the new name holds, an empty folder included
/// (`errExists`).
SysError renameNoReplace(const std::string& from, const std::string& to);
/// link(2): a second name for the file, never replacing one (`errExists`).
SysError linkPath(const std::string& from, const std::string& to);

/// Takes (or with wait=false, tries) an exclusive open-file-description lock on byte 0:
/// `errWouldBlock` when another holder has it and wait is false.
SysError lockFirstByte(int fd, bool wait);
/// Releases the byte-0 lock.
SysError unlockFirstByte(int fd);

/// Whether an open descriptor is still the file `path` names (a lock taken on a file that
/// another process unlinked meanwhile is no lock on the path any more).
bool fdIsPath(int fd, const std::string& path);

/// Flags of openFd, spelled out so callers need no system header.
namespace oflags {
extern const int read, write, readWrite, create, exclusive, truncate, append, noFollow, directory;
}

}  // namespace plat
