// Inside the host tools: the checked file primitives under read, write and edit, the cutting
// of long output with its spill file, and the glob matcher of the search tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hosttools/hosttools.h"

namespace vxm {

inline constexpr int64_t kHostReadMax = 16 * 1024 * 1024;   ///< a file is read only up to this
inline constexpr int64_t kHostWriteMax = 64 * 1024 * 1024;  ///< written, summed or grown up to this
inline constexpr int64_t kHostSpillMax = 8 * 1024 * 1024;   ///< a spill file holds this much
inline constexpr const char* kHostSpillDir = ".vxm-tmp";

/// 16 random lower-case hex digits, for names of new files.
std::string hostUnique();

/// Size, SHA-256 and line-feed count of a regular file of at most 64 MiB that is not protected
/// for the config folder.
struct hostSum {
  int64_t size = 0;
  std::string hex;
  int64_t lines = 0;
};
base::Result<hostSum> hostFileSum(const std::string& configFolder, const std::string& path);
/// The file has `size` bytes and its bytes from `offset` to the end sum to `hex`.
base::Error hostCheckFile(const std::string& path, int64_t offset, int64_t size, const std::string& hex);
/// Adds the bytes at the end of a file that still has `approvedSize` bytes and proves they
/// landed; on a failure the file is cut back to `approvedSize`.
base::Error hostAppendFile(const std::string& configFolder, const std::string& path, std::string_view data,
                           int64_t approvedSize);

/// The result of a read by byte offset.
hostResult hostReadBytes(std::string_view data, int64_t offset, int64_t cap);
/// The "note_cut" of a read by lines that stopped at line `next`.
std::string hostReadNote(std::string_view data, int64_t lines, int64_t start, int64_t next, bool nothingShown);

/// Head, a line naming what was left out, and tail, within about `cap` bytes.
std::string hostHeadTail(std::string_view data, int64_t cap, const std::string& spillPath);
/// Saves the first 8 MiB as a new spill file; its path relative to the folder, or empty.
std::string hostSpill(const std::string& folder, const std::string& tool, std::string_view data);

/// Shell-style match of a relative path ("/" separated) against a glob pattern.
bool hostGlob(std::string_view pattern, std::string_view path);

/// The note for a command that names the box's /work folder, when this computer has none.
std::string hostWorkNote(std::string_view commandText, bool workExists);
/// The run's note for a contained command on a kernel whose Landlock (of this version) cannot
/// scope the sandbox: abstract unix sockets stay in reach there. Empty from version 6 on.
std::string hostSandboxNote(int landlockAbi);
/// What the run tool says when this kernel cannot check a contained command's connects.
std::string hostSocketNote(bool checked);
/// The run's note for a command stopped by its timeout: how to leave a server running, which a
/// contained command cannot (everything it started ends with it).
std::string hostTimeoutNote(bool contained);

}  // namespace vxm
