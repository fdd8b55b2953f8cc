// Claude Code sessions that the person runs in terminals of their own: found from their
// transcripts, listed beside the sessions this program runs (read-only), and given agent
// records so their events can be read like any other session's. Also the transcript gist,
// the temporary-folder test and the folding of repeated throw-away runs that the lists share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/record.h"
#include "agents/sessrow.h"
#include "agents/xdlanes.h"

namespace vxm {

/// One scanned row: an adopted session or one of its subagents.
struct xdAdoptRow {
  rcSessionInfo info;
  std::string path;    ///< the transcript file
  bool side = false;   ///< a subagent's row
  std::string parent;  ///< the session parents' entry for the session ("PROVIDER:SID"), or empty
};

/// What adoption needs of the folders above it: the lanes and the desk's session parents. The
/// program shell installs them before any thread runs; without them no session is in a lane
/// and none has a parent.
struct adoptLinks {
  std::function<std::map<std::string, xdLaneRef>()> lanes;
  /// The rented box a lane folder runs on, or empty.
  std::function<std::string(const std::string& laneDir)> laneBox;
  /// Child reference ("PROVIDER:SID") to its parent's reference.
  std::function<std::map<std::string, std::string>()> parents;
  /// The sessions this device moved away, by session id, with when each left.
  std::function<std::map<std::string, int64_t>()> movedAway;
};
void installAdoptLinks(adoptLinks l);
const adoptLinks& adoptLinksNow();

/// VEXMOOR_XD_ADOPT_HOURS as a duration (24 h when unset or no number); zero adopts nothing.
std::chrono::seconds xdAdoptWindow();
/// The Claude config folders here that hold a "projects" folder, links resolved, each once.
std::vector<std::string> xdClaudeConfigDirs();
/// The adopted sessions and their subagents, newest first; one scan per 5 s, shared.
std::vector<xdAdoptRow> xdAdoptScan();
/// The list with the adopted sessions added (none already listed), parents linked and
/// repeated throw-away runs folded.
std::vector<rcSessionInfo> xdAdoptMerge(std::vector<rcSessionInfo> list);
/// The read-only record of an adopted row ("a:SID" or "a:SID/agent-..."); none when unknown.
std::shared_ptr<xdAgent> xdAdoptAgent(const std::string& id);
/// The transcript of an adopted row, or empty.
std::string xdAdoptPath(const std::string& id);
/// How many background subagents of the session are running.
int xdLiveSubagents(const std::string& sid);
/// A subagent's meta file ("description", "agentType", "model", "finished"); `read` is false
/// when it cannot be read or is no JSON object.
struct xdSubMeta {
  std::string description, agentType, model;
  bool finished = false;
  bool read = false;
};
xdSubMeta xdSubagentMeta(const std::string& path);
/// Forgets every scan and record (tests start from a fresh process's cache).
void xdAdoptForget();

/// The last thing the session's main line said to the person, one line of at most 90
/// characters; empty when there is none or the file cannot be read.
std::string xdTranscriptGist(const std::string& path);
std::string xdGistRead(const std::string& path, int64_t size);
std::string xdGistLine(std::string_view text);
/// Adopted runs in a temporary folder with the same title go under their newest run.
void xdFoldRepeats(std::vector<rcSessionInfo>& rows);
/// The folder is a temporary folder or lies inside one.
bool xdTempDir(const std::string& dir);

}  // namespace vxm
