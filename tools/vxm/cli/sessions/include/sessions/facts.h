// The facts the desk host keeps about agent sessions: their keys, the preference files in the
// desk state folder, and the steps that lay those facts onto the session rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/sessions.h"
#include "base/error.h"
#include "agents/sesstitles.h"

namespace vxm {

struct client;

// ---- keys

/// PROVIDER ":" ID, compared as exact bytes.
std::string sessKey(const std::string& provider, const std::string& sid);
/// One of the providers that have a session lister.
bool sessProvider(const std::string& provider);
/// A session of a known provider whose id can name no file but its own: 1 to 120 bytes,
/// none of "/", "\" or NUL, and not "." or "..".
bool validSess(const std::string& provider, const std::string& sid);
/// A session reference PROVIDER:ID; the provider "vxm" (a chat of the service) is allowed too,
/// and the id also may hold no blank, tab or line break.
bool validRef(const std::string& ref);

// ---- one preference file

/// One JSON object file in the desk state folder. Every change is a read-modify-write under
/// the folder's lock for that file (one in this process and one between processes, so a
/// command-line run and the keeper never lose each other's change), written through a
/// temporary file and a rename. A file that cannot be the object it should be (not JSON, the
/// wrong type, too big, a link or anything but a regular file) is set aside as ".bad-TIME"
/// the next time it is changed, and counts as empty; the link itself is never followed.
class prefFile {
 public:
  prefFile(std::string dir, std::string name, std::string lockName)
      : dir_(std::move(dir)), name_(std::move(name)), lock_(std::move(lockName)) {}

  std::string path() const { return dir_ + "/" + name_; }
  /// The object as it is now, without the lock: empty when missing or bad.
  nlohmann::ordered_json read() const;
  /// Runs `fn` on the object under the lock; when it returns true the object is written back
  /// (indented by one space per level when `indent`). A bad file is set aside first; a file
  /// whose members `fn` could not all keep (`lossy` set by the caller's reader) is copied
  /// aside before it is replaced.
  base::Error edit(const std::function<bool(nlohmann::ordered_json&, bool& lossy)>& fn, bool indent = true);
  /// Runs `fn` holding the lock, without reading; with `make` the folder is made first.
  void locked(const std::function<void()>& fn, bool make = false);

 private:
  std::string dir_, name_, lock_;
};

/// The largest preference file read; a larger one is bad.
inline constexpr size_t kPrefFileLimit = 16 << 20;

// ---- session preferences ("session-prefs.json")

struct sessPrefSet {
  std::vector<std::string> pins, archived, collapsed;
  std::map<std::string, std::string> names;
};

/// Every account's set; members of the wrong type are skipped (`lossy` tells).
std::map<std::string, sessPrefSet> loadSessPrefsAll(const std::string& dir, bool* lossy = nullptr);
/// The account's set, read under the lock.
sessPrefSet sessPrefsFor(const std::string& dir, const std::string& account);
/// The only writer of the file: `edit` changes the account's set; it must not take the lock.
base::Error editSessPrefs(const std::string& dir, const std::string& account,
                          const std::function<void(sessPrefSet&)>& edit);
/// Session key to name from every account, later accounts (by name) winning.
std::map<std::string, std::string> deskSessNames(const std::string& dir);
/// The account's pins first (in pin order), archive, collapse and names laid on.
std::vector<otherSession> applySessPrefs(std::vector<otherSession> rows, const sessPrefSet& set);
/// Control characters made blanks, trimmed, at most 120 code points.
std::string cleanSessName(const std::string& text);

// ---- synced preferences ("session-synced.json")

struct syncedPref {
  std::string name, parent, parentHow, project;
  bool pin = false, archived = false, collapsed = false;
  int64_t nameAt = 0, pinAt = 0, archivedAt = 0, collapsedAt = 0, parentAt = 0, projectAt = 0;
};
using syncedMap = std::map<std::string, syncedPref>;
using sessEdits = std::map<std::string, int64_t>;

/// A synced time further ahead of this computer's clock than this is taken as now plus it.
inline constexpr int64_t kSyncedAheadMs = 60 * 1000;

void noteLocalEdit(const std::string& dir, const std::string& account, const std::string& key,
                   const std::vector<std::string>& fields);
/// Replaces the account's synced preferences with those the app reported; false when
/// nothing changed (nothing is written then).
bool setSynced(const std::string& dir, const std::string& account, const nlohmann::json& sessions, int64_t nowMs);
/// The account's synced preferences and a copy of its local edit stamps.
std::pair<std::shared_ptr<const syncedMap>, std::map<std::string, sessEdits>> syncedFor(const std::string& dir,
                                                                                        const std::string& account);
/// The synced name of a session when it is newer than the local rename.
std::optional<std::string> syncedName(const std::string& dir, const std::string& account, const std::string& key);
/// The synced name of a session in every account that has one: (name, time).
std::vector<std::pair<std::string, int64_t>> syncedNamesOf(const std::string& dir, const std::string& key);
std::vector<otherSession> applySynced(std::vector<otherSession> rows, const std::string& dir,
                                      const std::string& account);
std::string folderOfSessionCwd(const std::string& cwd, const std::string& project);

// ---- parents ("session-parents.json")

struct sessParent {
  std::string parent;
  int64_t at = 0;
  std::string how, by, lane;
};
std::map<std::string, sessParent> loadSessParents(const std::string& dir);
base::Error recordParent(const std::string& dir, const std::string& child, const std::string& parent,
                         const std::string& how);
base::Error markTop(const std::string& dir, const std::string& ref, const std::string& by);
std::string parentFromEnv();
void applyParents(std::vector<otherSession>& rows, const std::map<std::string, sessParent>& parents);
void kidsFromParents(std::vector<otherSession>& rows, const std::map<std::string, sessParent>& parents);

// ---- closed and moved sessions ("session-closed.json")

struct deskClosedRec {
  int64_t at = 0;
  std::string to;
  int64_t tab = 0;
  std::string provider, sid, title, cwd;
};
using deskClosed = std::map<std::string, deskClosedRec>;
inline constexpr size_t kClosedKeep = 2000;

deskClosed loadDeskClosed(const std::string& dir);
void editDeskClosed(const std::string& dir, const std::function<void(deskClosed&)>& fn);
/// Forgets the closed record of a session that is opened again.
void deskUnclose(const std::string& dir, const std::string& provider, const std::string& sid);
/// The rows without the sessions closed here and not used since; kept rows that no running
/// program shows are marked closable.
std::vector<otherSession> dropClosed(std::vector<otherSession> rows, const deskClosed& closed,
                                     const std::function<bool(const otherSession&)>& live);

/// What a move away records of the tab that showed the session.
struct movedTab {
  int64_t id = 0;
  std::string provider, sid, title, cwd;
};
/// Records that the tab's session moved to the device `to` (nothing without a session id).
void deskCloseMoved(const std::string& dir, const movedTab& tab, const std::string& to, int64_t now);
/// The rows of sessions that moved away in the last day and that no tab here shows (by its
/// number or its session), newest first. `tabs` are all the host's tabs, whatever their state.
nlohmann::ordered_json deskMovedRows(const std::string& dir, const std::vector<movedTab>& tabs, int64_t now);

// ---- the trash

/// Moves a session's file or folder to the trash: the folder VEXMOOR_TRASH_DIR names (under
/// "NAME 2.EXT" and so on when its name is taken), else the desktop's trash.
base::Error moveToTrash(const std::string& path);

// ---- titles

/// The name the person gave the session here, else the newest real synced name.
std::string savedSessionName(const std::string& dir, const std::string& provider, const std::string& sid);
/// The Claude transcript of a session in the given config folders (the first that has it,
/// a later one only when strictly newer); empty when none.
std::string claudeTranscriptIn(const std::string& sid, const std::vector<std::string>& roots);
/// A readable name for a session whose own title says nothing; never empty.
std::string sessionReadableName(const std::string& dir, const std::string& provider, const std::string& sid,
                                const std::string& cwd, const std::vector<std::string>& claudeRoots,
                                const std::string& title);

// ---- projects

/// The git repository an absolute folder is in (by its folder's name), stopping at `home`.
std::string projectOfCwd(const std::string& folder, const std::string& home);
std::string sessionRowCwd(const std::string& rowCwd, const std::string& tabCwd, const std::string& home);
std::vector<std::string> claudeKeyPaths(const std::string& key);
std::string claudeProjectFromKey(const std::string& key, const std::string& home);
std::string sessionProject(const otherSession& row, const std::string& home);
/// The project of a Claude session by the folder its transcript is kept in, with `cfg` the
/// config folder it uses (empty for the default); empty when no transcript is found.
std::string claudeProjectForSidCfg(const std::string& sid, const std::string& cwd, const std::string& cfg,
                                   const std::string& home);
/// What the session list takes of one of the desk host's tabs.
struct tabSnap {
  int id = 0;
  std::string kind, provider, sid, title, was, cwd, state, parent, need, mode, cfg;
  int64_t last = 0;
  bool live = false;
};
/// The session list the app shows: `rows` (the sessions the agent programs left here) with the
/// agent tabs laid on, the sessions closed here dropped, and the parents, preferences and
/// synced facts of the account applied.
std::vector<otherSession> deskSessionList(std::vector<otherSession> rows, const std::vector<tabSnap>& snaps,
                                          const std::string& stateDir, const std::string& home,
                                          const std::string& account);
/// What a tab's project and conversation copy are found from.
struct tabFacts {
  std::string kind, provider, sid, cwd, cfg;
};
/// The project of an agent tab and whether it is known: the account's synced project (also an
/// empty one), else for Claude the project of its transcript.
std::pair<std::string, bool> tabProject(const std::string& dir, const std::string& account, const tabFacts& t,
                                        const std::string& home);
/// The Claude transcript a tab works on (looked for again after 10 s, after 60 s when none
/// was found); empty for other tabs.
std::string tabTranscript(const tabFacts& t);
/// The rows with the newer conversation copies Claude agent tabs work on: a row whose own
/// copy is older is replaced (keeping its series, background and place), a session without a
/// row gets one.
std::vector<otherSession> tabNewestCopies(std::vector<otherSession> rows, const std::vector<tabFacts>& tabs);
/// Project, folder label, preference time and parent time of every row.
void applySyncFacts(std::vector<otherSession>& rows, const std::string& dir, const std::string& home,
                    const std::map<std::string, sessParent>& parents);

}  // namespace vxm
