// A project's releases on the service's git: their records as the service sends them, and the
// transfers of their files, which carry on after a dropped link or a new run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// One file of a release.
struct relFile {
  std::string ID;         ///< "id"
  std::string Name;       ///< "name": a plain file name
  std::string Kind;       ///< "kind": "source" for the service's own archives
  int64_t Size = 0;       ///< "size"
  std::string SHA256;     ///< "sha256": 64 lower-case hex digits
  int64_t Downloads = 0;  ///< "downloads"
  std::string URL;        ///< "url"
  std::string Download;   ///< "download_url"
};

/// One release.
struct relRelease {
  std::string Tag, Title, Notes;
  bool Draft = false;
  std::string Commit, Author;
  int64_t Created = 0;  ///< "created_at", Unix seconds
  std::vector<relFile> Files;
  std::string PageURL, SourceTarGz, SourceZip;
};

/// An upload session as the service keeps it.
struct relUpState {
  std::string ID;
  int64_t PartSize = 0;
  int64_t Received = 0;
  int64_t Size = 0;
  bool HasFile = false;
  relFile File;
};

/// The records read from the service's JSON; members missing or of another type keep their
/// defaults, so an answer never fails to read as long as it is an object.
relFile relFileOf(const nlohmann::json& v);
relRelease relReleaseOf(const nlohmann::json& v);
relUpState relUpStateOf(const nlohmann::json& v);
nlohmann::json relFileJSON(const relFile& f);

/// Whether a release file's name can be written inside a folder as it is: not empty, ".", ".."
/// and without "/", "\\" or a NUL.
bool relPlainName(std::string_view name);

/// Whether the shell pattern matches the whole name ("*" and "?" stop at "/", "[...]" classes,
/// "\\" escapes); a malformed pattern matches nothing.
bool relPatternMatch(std::string_view pattern, std::string_view name);

/// A byte count in words: "%d bytes", "%.1f KiB", "%.1f MiB", "%.2f GiB".
std::string relBytes(int64_t n);

/// The media type of a file name's extension: the system's registered types first, then a
/// small table; empty when none is known.
std::string relMediaType(std::string_view name);

/// The upload key of a file: 24 hex digits of the SHA-256 of its absolute path, size and
/// modification time (nanoseconds); with `restartNs` above 0, 12 of them and that time in base 36.
std::string relUploadKey(const std::string& absPath, int64_t size, int64_t mtimeNs, int64_t restartNs = 0);

/// One authenticated request with a raw body; a 2xx answer decoded into `out` when given.
base::Error relDo(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                  const std::string& contentType, std::string_view body, nlohmann::json* out);

/// Uploads one file into the release at `releasePath` ("/api/releases/OWNER/PROJECT/TAG") in
/// the session's parts, carrying on where the service is; the finished record.
base::Result<relFile> relUploadFile(client& c, const base::Context& ctx, const std::string& releasePath,
                                    const std::string& file, bool restart);

/// Downloads one file to `target` through "TARGET.part", continued by range requests and
/// checked against the record's sha256 (a mismatch removes it and exits 7).
base::Error relDownload(client& c, const base::Context& ctx, const std::string& target, const relFile& f);

}  // namespace vxm
