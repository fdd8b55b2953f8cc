// The resume store: the files through which the desk host's supervisor, `vxm desk resume` in any
// shell and the app agree on which agent runs should be running here, and the files a worker
// lane's launcher leaves in the lane's own folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vxm {

/// One registered worker lane (lanes/NAME.json).
struct resumeEntry {
  std::string Kind = "lane", Name, Sid, Dir;
  std::vector<std::string> Argv;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  std::string Model, Want, Why;
  int64_t Added = 0;
};

/// One run the supervisor tracks, under its key ("lane:NAME" or "tab:PROVIDER:SID").
struct resumeRun {
  std::string Handled;
  int64_t Tries = 0, Quick = 0, NextAt = 0, LastStart = 0, LastExit = 0;
  std::string LastReason, Class, Failed, Nudged;
};

/// The supervisor's state ("state.json").
struct resumeState {
  int64_t At = 0, Pid = 0;
  std::string Net;
  int64_t Wake = 0;
  std::map<std::string, resumeRun> Runs;
};

/// A lane's last run as its folder tells it.
struct resumeLaneRun {
  int64_t start = 0, done = 0;  ///< Unix seconds; negative when the time did not parse
  std::string exit;             ///< exit code text; "?" for an end without one, empty while running
  std::string output;
  bool reportReady = false;
};

/// The last start of a "launch.log".
struct deskLaneLogInfo {
  int64_t start = 0;
  std::string word, exit;
};

/// The longest launch.log line read; a longer one ends the reading.
inline constexpr size_t kLaneLogLine = 1 << 20;

/// VEXMOOR_RESUME_DIR when set and non-empty, else "resume" in the desk state folder.
std::string resumeDir(const std::string& stateDir);
/// "^[A-Za-z0-9][A-Za-z0-9_.-]{0,79}$".
bool resumeLaneName(const std::string& name);
/// The lowercase 8-4-4-4-12 hex UUID found first in `text`, or empty.
std::string resumeFirstUUID(const std::string& text);
std::string resumeEntryPath(const std::string& dir, const std::string& name);

nlohmann::ordered_json resumeEntryJSON(const resumeEntry& e);
/// Empty when the object is no valid entry (wrong types, a bad name, no program).
std::optional<resumeEntry> resumeEntryFrom(const nlohmann::json& j);
/// Every valid entry of the lanes folder in file-name order; never fails.
std::vector<resumeEntry> resumeEntries(const std::string& dir);
/// The entries read before, by file, kept while a file stays as it was (entries are replaced
/// whole through a new file, so a change always shows in the file's identity or time).
struct resumeEntryCache {
  struct seen {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0;
    std::optional<resumeEntry> entry;
  };
  std::map<std::string, seen> files;
};
/// `resumeEntries` that reads again only the files that changed since the cache saw them.
std::vector<resumeEntry> resumeEntries(const std::string& dir, resumeEntryCache& cache);
/// The valid entry of that name's file.
std::optional<resumeEntry> resumeEntryNamed(const std::string& dir, const std::string& name);

/// Writes the entry to its name's file, under the lanes folder's lock.
base::Error resumeSave(const std::string& dir, const resumeEntry& e);
/// Reads, changes and writes one entry while holding the lanes folder's lock, so a want change
/// made by one process is never lost to another process's change of the same entry. `fn`
/// returns false to leave the file alone. A missing or invalid entry is an error.
base::Error resumeEdit(const std::string& dir, const std::string& name, const std::function<bool(resumeEntry&)>& fn);
base::Error resumeSetWant(const std::string& dir, const std::string& name, const std::string& want,
                          const std::string& why);

std::string resumeStateJSON(const resumeState& st);
/// Empty state for text that is no state; members of the wrong type are left at their zero.
resumeState resumeStateFrom(std::string_view text);
resumeState resumeLoadState(const std::string& dir);
base::Error resumeSaveState(const std::string& dir, const resumeState& st);

/// Appends one event line; every failure is ignored.
void resumeEvent(const std::string& dir, const std::string& kind, const std::string& key, const std::string& what);

std::string resumeStoppedFile(const std::string& dir, const std::string& provider, const std::string& sid);
bool resumeTabStopped(const std::string& dir, const std::string& provider, const std::string& sid);
/// The trimmed first prompt noted for a session, or empty.
std::string resumePrompt(const std::string& dir, const std::string& sid);
std::string resumeClearFile(const std::string& dir, const std::string& key);
void resumeClearFailed(const std::string& dir, const std::string& key);

/// The last `n` bytes of a regular file; empty when it cannot be read.
std::string resumeTail(const std::string& path, size_t n);
std::string resumeResultText(const std::string& path);
resumeLaneRun resumeLaneEnd(const std::string& laneDir);
deskLaneLogInfo deskLaneLog(const std::string& path);
std::string deskLaneNote(const std::string& path);
/// Appends the lane's "not restarted" line to REPORT.txt and its folder's RESUME_FAILED.txt.
void resumeReport(const std::string& dir, const resumeEntry& e, const std::string& why);

/// Now in local time, RFC 3339 with whole seconds and the zone offset.
std::string localStamp();
/// Unix seconds of an RFC 3339 time; negative when it does not parse.
int64_t resumeUnix(std::string_view stamp);

}  // namespace vxm
