// Lanes: long-running workers that a launcher outside this program runs in folders of their
// own under the lanes root, each with a registry entry the resume supervisor keeps. Which lane
// a session belongs to, whether a lane runs on a rented box, notes for a lane and its stop,
// and the route of text and stops to adopted sessions.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/xdlanes.h"
#include "base/context.h"
#include "base/error.h"

namespace vxm {

/// The desk state folder the lanes and session parents are read from: VEXMOOR_ZEZAZE_DIR,
/// else the one in the home folder's config.
std::string xdLaneStateDir();
/// Session id (no prefix) to its lane, built afresh from the registry, the session parents and
/// the run logs of the lanes root.
std::map<std::string, xdLaneRef> xdLaneIndexIn(const std::string& stateDir);
/// The session ids of a "run.jsonl" in first-seen order (its first and last 64 KiB searched).
std::vector<std::string> laneRunIDs(const std::string& path);
/// The lane of an adopted session's id ("a:SID"); none for any other id.
std::optional<xdLaneRef> xdLaneOf(const std::string& id);
/// Appends the note to the lane's NOTE_from_root.txt: "noted", or "resuming" when the lane did
/// not run and was asked to start again.
base::Result<std::string> xdLaneNote(const std::string& name, const std::string& dir, const std::string& text,
                                     const std::string& from);
/// The rented box the lane runs on ("BOX.lock..." or "vast ID"), or empty.
std::string xdLaneBox(const std::string& dir);
/// Marks the lane stopped by the person and ends its launcher's process group.
base::Error xdLaneStop(const std::string& name, const std::string& dir, const std::string& by);
/// The lane launcher's process: (process group leader's id, or the negative id of a process
/// that leads none; found). Replaceable for tests.
extern std::function<std::pair<long long, bool>(const std::string& lane)> xdLaneFinder;
/// The lane finder's reading of a process list ("PID PGID COMMAND" lines).
std::pair<long long, bool> laneProcIn(std::string_view psOutput, const std::string& lane);

/// "send" and "stop" of an adopted session: to its lane when it has one, else through the
/// session's peer socket (send only); any other action is refused.
base::Error xdAdoptSend(const base::Context& ctx, const std::string& id, const std::string& action,
                        const std::string& text, const std::string& sender);

/// Gives adoption the lane index, the lanes' boxes, the session parents and the sessions this
/// device moved away.
void installLaneLinks(std::function<std::map<std::string, int64_t>()> movedAway = {});

}  // namespace vxm
