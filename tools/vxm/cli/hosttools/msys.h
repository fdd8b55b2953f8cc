// The msys program mirror: before a contained command starts, every msys install (Git's
// bash and its tools) the command would use is given a private copy of its program folders,
// and the program path and the search path are pointed at it. This system has no msys
// installs, so here it finds none and changes nothing; tests lay installs out in folders.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vxm {

/// The mirror of an msys root, or empty when none can be had.
using msysMirrorFn = std::function<std::string(const std::string& root)>;
/// Whether a path is a file that exists.
using msysExistsFn = std::function<bool(const std::string& path)>;

/// (new environment, new program): the program and every search-path element that lie in an
/// msys install moved into its mirror, and the install's git folders named when missing.
std::pair<std::vector<std::string>, std::string> msysMove(const std::vector<std::string>& env,
                                                          const std::string& program, const msysMirrorFn& mirror,
                                                          const msysExistsFn& exists);
/// The finished mirror of `root` under the data folder's "Vexmoor/msys-low", built when
/// needed; empty when the root has no runtime, there is no data folder, or the build failed.
std::string msysMirror(const std::string& root);
/// The same with the folder that holds "Vexmoor" given.
std::string msysMirrorIn(const std::string& root, const std::string& dataFolder);
/// The mirror folder's name for a root: 12 hex digits of the root's path, "-", 8 of the
/// runtime's size and time; empty when the runtime cannot be looked at.
std::string msysMirrorName(const std::string& root);
/// Fills the mirror folder and writes its mount table; the first failure.
base::Error msysBuild(const std::string& root, const std::string& mirror);
/// The msys root that owns a folder (its parent or grandparent holding the runtime), or empty.
std::string msysRootOf(const std::string& folder, const msysExistsFn& exists);
/// Whether a folder relative to the root is a program folder.
bool msysRealDir(const std::string& folder, const msysExistsFn& hasGit);
/// Removes a folder tree, never following a link.
base::Error msysRemove(const std::string& folder);

/// Links or copies the files (not the subfolders) of `source` into `target`.
base::Error copyFlat(const std::string& source, const std::string& target);
/// `copyFlat`, then each subfolder that is not a link, the same way.
base::Error copyTree(const std::string& source, const std::string& target);
/// A hard link, else a copy through a temporary name; a target that appeared meanwhile counts.
base::Error linkOrCopy(const std::string& source, const std::string& target);
/// Whether the path is a link (or cannot be looked at).
bool isReparse(const std::string& path);

/// The path without trailing "/".
std::string winClean(const std::string& path);
/// The cleaned path's parent, or empty when that would be the root.
std::string winDirOf(const std::string& path);
/// (rest, true) when the path is the root (rest empty) or lies in it (rest begins with "/").
std::pair<std::string, bool> underFold(const std::string& path, const std::string& root);

}  // namespace vxm
