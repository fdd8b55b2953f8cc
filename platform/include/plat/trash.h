// The desktop's trash (freedesktop.org Trash specification) for files the person may want back.
#pragma once

#include <string>

namespace plat {

/// Moves an absolute path into the home trash with its .trashinfo record.
/// Returns 0 or an errno; EXDEV when the path is on another file system than the trash.
int moveToTrash(const std::string& absPath);

}  // namespace plat
