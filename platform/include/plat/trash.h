// The desktop's trash (freedesktop.org Trash specification) for files the person may want back.
#pragma once

#include <string>

#include "plat/error.h"

namespace plat {

/// Moves an absolute path into the home trash with its .trashinfo record.
/// A path on another file system than the trash is refused, not copied.
SysError moveToTrash(const std::string& absPath);

}  // namespace plat
