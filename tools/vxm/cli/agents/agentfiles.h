// The small file questions every reader of the agent programs' files asks. None of them
// fails: a file that cannot be looked at counts as not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vxm {

/// A home-relative path joined to the home folder (the path itself without a home).
std::string homePath(const std::string& home, const std::string& rel);
/// The path exists (links followed).
bool fileExists(const std::string& path);
/// The path is a folder (links followed).
bool isFolder(const std::string& path);
/// The path is a regular file (links followed).
bool isFile(const std::string& path);
/// A regular file with an execute bit.
bool isExecutableFile(const std::string& path);
/// Modification time in Unix seconds and size of a regular file; false when it is not one.
bool fileFacts(const std::string& path, int64_t& mtime, uint64_t& size);
/// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> folderNames(const std::string& path);
/// Up to `limit` bytes of a regular file from its start; false when it is not one or cannot
/// be read. Never blocks on a pipe or device.
bool readPrefix(const std::string& path, size_t limit, std::string& out);
/// The last `n` bytes of a regular file (all of a smaller one); false when it cannot be read.
bool readSuffix(const std::string& path, size_t n, std::string& out);
/// A whole regular file of at most `limit` bytes; false when larger or unreadable.
bool readSmallFile(const std::string& path, size_t limit, std::string& out);

}  // namespace vxm
