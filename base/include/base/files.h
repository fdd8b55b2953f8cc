// Whole-file reads and replacements.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plat/error.h"

namespace base {

/// Replaces `path` whole: writes a temporary file beside it (created exclusively with `mode`,
/// so no leftover passes its mode on), syncs it and renames it over the target. On failure
/// the target is unchanged and the temporary file is removed.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

/// Removes the temporary files `writeFileAtomic` left beside `path` (named path + ".tmp" +
/// PID + "." + N) whose writing process no longer runs; every successful replacement does
/// this after its rename.
void removeStaleTemps(const std::string& path);

/// Reads a whole file; a file larger than `limit` bytes is an error.
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);

/// Reads a whole file that must be a regular file: a symbolic link in its place is not
/// followed, and a pipe or device is not opened for reading (it could block forever), both
/// `isNotRegular` errors. A missing file is an error that `isNotExist` tells.
Result<std::string> readRegularFile(const std::string& path, size_t limit = SIZE_MAX);

/// Creates a folder and its parents (mode for the ones it creates).
Error makeDirs(const std::string& path, unsigned mode = 0700);

/// The system's error of a failed open or stat, so callers can tell "missing" from other failures.
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, plat::SysError err)
      : op(std::move(op)), path(std::move(path)), err(err) {}
  std::string text() const override;
  std::string op, path;
  plat::SysError err;
};

/// True when the error is a PathError for a missing file.
bool isNotExist(const Error& e);

/// Something other than a regular file where one was to be read.
class NotRegularError : public ErrorNode {
 public:
  explicit NotRegularError(std::string path) : path(std::move(path)) {}
  std::string text() const override;
  std::string path;
};

/// True when the error is a NotRegularError.
bool isNotRegular(const Error& e);

}  // namespace base
