// A session moved to another device: the work folder's archive (what is packed, what is left
// out, and the unpacking that never writes outside its folder), and the two connector
// services that export a session here and import one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "connector/connector.h"
#include "moves/agentmove.h"
#include "remote/lift.h"

namespace vxm {

/// Largest file packed, and the most file bytes one lift carries (both in bytes, inclusive).
inline constexpr int64_t kLiftFileMax = 209715200;
inline constexpr int64_t kLiftTotalMax = 2147483648;
/// Most entries one archive may unpack.
inline constexpr int64_t kLiftEntriesMax = 200000;

/// Whether some step before the last, lower-cased, is ".git" or ends in ".git".
bool liftUnderGit(std::string_view rel);
/// Whether the entry (a relative path with "/") is left out by its name: caches, dependency and
/// build folders, a repository's hooks, the top "vexmoor" folder. What may not leave this
/// computer is the one judgement's (`keptHomeWhy`), asked of each file git does not track.
bool liftSkip(std::string_view rel, bool isDir);
/// Whether lifting this folder would carry the person's home folder (also when the home
/// folder cannot be found, or the folder cannot be resolved).
bool liftCoversHome(const std::string& folder);
/// Whether an archive's entry name stays inside its folder and is a name every peer's system
/// can hold: not empty, not rooted, no drive or colon, no reserved device name, no ".." above.
bool liftLocalPath(std::string_view name);
/// Whether a name holds a control character (C0, DEL, or a C1 control written as UTF-8).
bool liftControlName(std::string_view name);
/// A git config's text with the user information taken out of every url line.
std::string liftCleanGitConfig(std::string_view text);

/// Packs `folder` into `w` as gzip-compressed tar, links kept as links. A file a repository in
/// the folder tracks (with its ".git" inside the folder) travels, and so do the folders that
/// hold one; of the rest, what `liftSkip` or the one judgement leaves out stays here. Gives the
/// paths left out in walk order (too large ones with " (too large)").
base::Result<std::vector<std::string>> writeLiftTar(base::Writer& w, const std::string& folder);
/// Unpacks an archive into `folder` (which must exist), never writing outside it.
base::Error extractLiftTar(base::Reader& r, const std::string& folder);
/// Writes one file inside `folder` (mode 0600), replacing one of that name, never through a link.
base::Error writeInside(const std::string& folder, const std::string& name, std::string_view bytes);

/// The lifted folder's name for a title lifted at `unixSeconds`: the title's slug ("session"
/// when none), "-" and the seconds.
std::string liftFolderName(const std::string& title, int64_t unixSeconds);

/// The session daemon's session as text and world; the import makes a session of them.
struct vxmdLifted {
  std::string transcript, world;
};
base::Result<vxmdLifted> vxmdExport(const std::string& id);
base::Result<std::string> vxmdImport(const std::string& transcriptBase64, const std::string& world);

/// One prepared export of an agent session: its facts and manifest, the bundle and state
/// archive in its own temporary folder, and how to start the session here again.
struct xdExport {
  xdLiftInfo info;
  rcLiftManifest man;
  std::string id, bundle, state, tmp, cfg;
  std::function<void()> resume;

  /// The 'B' frames of the bundle, the 'T' frames of the archive, then the end frame.
  base::Error frames(base::Writer& w) const;
  /// Removes the temporary folder.
  void cleanup();
  /// The record of a saved move job ("info", "man", "id", "bundle", "state", "tmp", "cfg").
  nlohmann::ordered_json rec() const;
  /// Whether its archive (in its temporary folder) and its bundle, when it has one, are on disk.
  bool filesThere() const;
};
/// An export made again from a saved job's record, with the resume its session id calls for;
/// none without a record. Paths outside a move's temporary folder are dropped.
std::optional<xdExport> xdExportFromRec(rcDaemon& d, const groupDevice& dev, const std::string& origin,
                                        const nlohmann::ordered_json& exp);
/// Whether the request names an agent session (by provider and sid, a desktop tab, or a
/// broker session that runs an agent).
bool xdIsAgentLift(rcDaemon& d, const rcRequest& req);
/// Stops the session and gathers what travels; on a failure after the stop it runs again.
base::Result<xdExport> xdExportPrepare(rcDaemon& d, const groupDevice& dev, const rcRequest& req);
/// The session now belongs to `to`: it stays stopped here and is marked moved.
void xdExportCommit(rcDaemon& d, const groupDevice& dev, xdExport& ex, const std::string& to);
/// The session runs here again.
void xdExportRollback(rcDaemon& d, const groupDevice& dev, xdExport& ex);
/// One JSON line within the limit; at the limit the channel is closed and "timed out" given.
base::Error readJSONLineTimeout(noiseConn& conn, nlohmann::json& out, std::chrono::milliseconds limit);

/// The agent halves of "lift-export" and "lift-import", and "xd-move-go".
void serveAgentExport(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);
void serveAgentImport(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);
void serveXDMoveGo(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);

/// The two services, for the connector's table.
void serveLiftExport(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);
void serveLiftImport(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);

}  // namespace vxm
