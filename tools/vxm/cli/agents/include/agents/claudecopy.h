// The copies of one Claude conversation across the person's Claude config folders: which is
// newest (by the time of its last entry), and bringing the newest into the folder a tab runs
// with while the copy it replaces is kept beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vxm {

/// One copy of a conversation.
struct claudeCopy {
  std::string Root;  ///< the config folder it was found in, cleaned
  std::string Path;  ///< the transcript
  int64_t Size = 0;
  int64_t ModNs = 0;   ///< modification time, Unix nanoseconds
  int64_t LastNs = 0;  ///< the last timestamped entry, Unix nanoseconds; 0 when none was found
  std::string LastUUID;
};

struct claudeBringResult {
  std::optional<claudeCopy> Had;  ///< the run folder's copy before the bring
  claudeCopy Newest;
  std::chrono::nanoseconds Behind{0};
  std::vector<std::string> Backups;
  bool Copied = false;
  /// Files named like a copy that were left out, with why (a link, a pipe...).
  std::vector<std::pair<std::string, std::string>> Skipped;
};

/// (time in Unix nanoseconds, lower-cased uuid) of the last timestamped entry; none when no
/// line within 64 MiB of the end has one.
std::optional<std::pair<int64_t, std::string>> claudeLastEntry(const std::string& path);
/// RFC 3339 with optional fraction, as Unix nanoseconds.
std::optional<int64_t> parseRFC3339Ns(std::string_view s);
/// The copy at `path`; none for anything but a regular file (a link is never taken for one).
std::optional<claudeCopy> claudeCopyOf(const std::string& root, const std::string& path);
/// The config folders to search: the given ones first, each once.
std::vector<std::string> claudeRootsFor(const std::vector<std::string>& roots);
/// ROOT/projects/*/SID.jsonl of every root, in root then path order; what is named like one
/// but is no plain file goes to `skipped` with the reason, when given.
std::vector<claudeCopy> claudeCopies(const std::string& sid, const std::vector<std::string>& roots,
                                     std::vector<std::pair<std::string, std::string>>* skipped = nullptr);
/// Why a file named like a copy is none ("it is a link, ..."); empty for a plain file.
std::string claudeNotACopy(const std::string& path);
/// The copy with the latest last entry, the first found on ties.
std::optional<claudeCopy> claudeNewest(const std::vector<claudeCopy>& copies);
/// PATH.vxm-older-YYYYMMDDTHHMMSSZ of the time in UTC.
std::string claudeBackupName(const std::string& path, std::chrono::system_clock::time_point at);
/// The project folder name of a working folder: every byte but ASCII letters and digits a "-".
std::string claudeProjectKey(const std::string& cwd);

/// What a bring will do, decided from the copies alone.
struct claudeBringPlan {
  claudeBringResult res;
  std::string from;                ///< the newest copy's file
  std::vector<std::string> dests;  ///< the files it goes to, in order
  std::vector<bool> exists;        ///< per destination: a file is there now (kept as its backup)
};
/// The decision: `here` tells which copies lie in the run folder, `sameFile` whether two
/// paths name one file, `exists` whether a path names anything.
claudeBringPlan claudePlanBring(const std::string& sid, const std::string& cwd, const std::string& runRoot,
                                const std::vector<claudeCopy>& copies, const std::vector<bool>& here,
                                const std::function<bool(const std::string&, const std::string&)>& sameFile,
                                const std::function<bool(const std::string&)>& exists,
                                std::chrono::system_clock::time_point now);

/// The steps of one replacement, for a caller that watches them.
/// The copy being replaced could not be kept under its backup name, so nothing was replaced;
/// `cause` is why the backup could not be written.
class backupError : public base::ErrorNode {
 public:
  backupError(std::string dest, base::Error cause) : dest(std::move(dest)), cause(std::move(cause)) {}
  std::string text() const override { return "could not keep the older copy " + dest + ": " + cause.text(); }
  std::vector<base::Error> causes() const override { return {cause}; }
  std::string dest;
  base::Error cause;
};

enum class bringStep { tempWritten, tempSynced, oldKept, newIn };
/// Puts a copy of `src` at `dest`: written whole to a temporary name in dest's folder and
/// synced; when `dest` exists its file gets `backup` as a second name (or a synced copy there
/// where links are not possible); then the copy is renamed over `dest`. At every moment `dest`
/// names one whole conversation and the old bytes stay reachable.
base::Error claudeReplaceKeeping(const std::string& src, const std::string& dest, const std::string& backup,
                                 const std::function<void(bringStep)>& at = {});
/// Copies the files of src's side folder (its path without ".jsonl") that dst's lacks.
void claudeCopySubdir(const std::string& src, const std::string& dst);
/// Brings the newest copy into `runRoot`; the result also with an error.
std::pair<claudeBringResult, base::Error> claudeBringNewest(const std::string& sid, const std::string& cwd,
                                                            const std::string& runRoot,
                                                            const std::vector<std::string>& otherRoots);
/// The run folder of a tab (its config folder setting and place): (root, other roots); none
/// when nothing can be brought for it.
std::optional<std::pair<std::string, std::vector<std::string>>> claudeRunRoot(const std::string& cfg,
                                                                              const std::string& place);
/// "default (~/.claude)" or the folder's last element.
std::string claudeRootLabel(const std::string& root);
/// A short duration: 45s, 59m, 2h 5m, 2d 1h.
std::string claudeDur(std::chrono::nanoseconds d);
/// Whether the transcript holds an entry with that uuid (true for an empty uuid).
bool claudeHasUUID(const std::string& path, const std::string& uuid);

}  // namespace vxm
