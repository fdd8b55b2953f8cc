// A chat's files on the box: listings, the free-name rule of a put, attachments of `vxm -p`.
// Private to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vxm {

class vxmd;
struct chatConn;

/// One file put is at most 16 MiB.
inline constexpr int64_t kFileMax = 16 << 20;

/// One row of the box's file listing.
struct fileEntry {
  std::string Type;
  int64_t Size = 0;
  int64_t MtimeMs = 0;
  std::string Path;
};

/// "TYPE SIZE MTIME_MS PATH" lines; lines of fewer than four parts are skipped.
std::vector<fileEntry> parseFileList(std::string_view payload);

/// FILE_PUT of `data` at `path`, or (without `replace`) at the first free name of up to 20:
/// "stem-1.ext", "stem-2.ext" and so on. Gives the box path used.
base::Result<std::string> worldPut(vxmd& r, const std::string& id, const std::string& path, std::string_view data,
                                   bool replace);

/// Uploads each local file to /work/ under its safe name, the chat's lock held for each;
/// gives the box paths in order. Files put before a failure stay on the box.
base::Result<std::vector<std::string>> attachFiles(chatConn& k, const std::vector<std::string>& paths);

/// The size of a local file without reading it; a folder or a missing file is an error.
base::Result<int64_t> localFileSize(const std::string& path);
/// Reads a file of at most `limit` bytes, never more than `limit` + 1 of them: the caller
/// checked the size first, so a longer file grew meanwhile and is refused the same way.
base::Result<std::string> readAtMost(const std::string& path, int64_t limit);

}  // namespace vxm
