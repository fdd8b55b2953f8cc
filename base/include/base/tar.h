// Gzip-compressed tar archives as streams: entries written to a Writer as they come, entries
// read from a Reader one at a time, so neither end holds more than one piece of a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace base {

enum class TarType { file, dir, symlink, other };

/// One entry's header. `link` is a symbolic link's target; a hard link reads as `other`.
struct TarEntry {
  std::string name;
  TarType type = TarType::file;
  int64_t size = 0;
  unsigned mode = 0644;
  int64_t mtime = 0;  ///< Unix seconds
  std::string link;
};

/// Writes a POSIX tar stream (PAX headers only where a name, link or size needs them) through
/// gzip at its default level, or plain when `gzip` is false. Owner fields are left empty.
class TarWriter {
 public:
  explicit TarWriter(Writer& w, bool gzip = true);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;
  /// The header of the next entry; a file's `size` bytes follow through `data`.
  Error add(const TarEntry& e);
  Error data(std::string_view bytes);
  /// Ends the tar stream, then the gzip stream; the writer's own failure if one came first.
  Error close();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

/// Reads a tar stream (plain or gzip-compressed) entry by entry.
class TarReader {
 public:
  explicit TarReader(Reader& r);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;
  /// The next entry's header; none at the end of the archive; a read, gzip or format failure.
  Result<std::optional<TarEntry>> next();
  /// The current entry's bytes; 0 at its end.
  Result<size_t> read(std::span<char> buf);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace base
