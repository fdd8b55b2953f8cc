// The connector's own files: appended logs with their older generations, and the pid file
// rewritten in place under its lock. Private to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vxm {

/// When the file is larger than `max`, moves it to ".1" (and ".1" to ".2" and so on, keeping
/// `generations` older files).
void rotateLog(const std::string& path, uint64_t max, int generations);
/// Appends the text to the file (created 0600); nothing when it cannot be opened.
void appendLine(const std::string& path, std::string_view text);
/// Replaces an open file's whole content without replacing the file (its lock stays).
base::Error replaceInPlace(int fd, std::string_view text);

}  // namespace vxm
