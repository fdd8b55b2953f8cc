// What a local-socket server and its clients need beyond plat/net.h: closing one direction of
// a connection, and who owns the folder a socket is put in.
#pragma once

#include <string>

#include "plat/error.h"

namespace plat {

/// Ends the writing direction of a connected socket (the peer reads end of input while this
/// side can still read).
SysError shutdownWrite(int fd);

/// What lstat(2) says of a folder: its owner and permission bits (`errNotDir` when the path
/// is something other than a folder, a symbolic link included).
SysError folderOwner(const std::string& path, long& uid, unsigned& mode);

/// What lstat(2) says of a socket: its owner (`errNotDir` when the path is something other
/// than a socket, a symbolic link included).
SysError socketOwner(const std::string& path, long& uid);

}  // namespace plat
