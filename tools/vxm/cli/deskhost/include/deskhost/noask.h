// "Agents never ask": the per-account setting, the decision whether it is in force, the
// permission modes remembered per session, and the screen test for a permission prompt.
// For the desk host and the features that stand on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sessions/resume.h"

namespace vxm {

struct client;

/// One account's stored choice ("agents-never-ask.json").
struct noAskSet {
  bool On = false;
  std::string At;  ///< RFC 3339 local time with offset; empty when never set
  std::string Coordinator;
  bool CommandsOff = false, ProjectsOff = false;
};

/// Whether never-ask is in force, and why not.
struct noAskState {
  bool On = false, Set = false, Owner = false;
  std::string Why, Coordinator;
  bool Commands = false, Projects = false, ProjectsSet = false;

  nlohmann::ordered_json json() const;
};

/// The text every caller compares with: the setting needs a signed-in account.
inline constexpr const char* kNoAskSignIn = "sign in to Vexmoor Desktop first";
/// The reason a tool call of a never-ask tab is allowed.
inline constexpr const char* kNoAskAllow = "Agents never ask is on (Vexmoor Desktop, Accounts)";

/// VEXMOOR_DESK_NOASK_FILE when set, else "agents-never-ask.json" in the desk state folder.
std::string noAskPath(const std::string& stateDir);
/// The stored record of the trimmed, lower-cased account (all off when none).
noAskSet noAskFor(const std::string& stateDir, const std::string& account);
/// Changes one account's record under the setting's lock.
base::Error setNoAsk(const std::string& stateDir, const std::string& account,
                     const std::function<void(noAskSet&)>& change);
/// The decision, from nothing but its arguments.
noAskState noAskDecide(const std::string& account, const std::string& owner, bool lent, const noAskSet& set);
/// The recorded owner of this computer ("device-owner" in the desk state folder, or the file
/// VEXMOOR_DESK_OWNER_FILE names); empty when none or not one plain line.
std::string deskDeviceOwner(const std::string& stateDir);
/// Whether this command line runs on a sign-in the desktop app lent it.
bool deskLentLogin(const client& c);
/// Whether never-ask is in force for the account of this command line's own stored login for
/// its service (no account without one); no value when no device owner is on record.
std::optional<bool> noAskHere(client& c);

/// Whether a permission prompt shows at the end of the screen bytes.
bool noAskPromptOnScreen(std::string_view screen);
/// The providers whose agent program has a form without prompts.
bool noAskProvider(const std::string& provider);

/// `vxm desk never-ask`.
base::Error deskNeverAskCmd(client& c, const std::vector<std::string>& args);

// ---- permission modes per session ("session-modes.json")

struct sessMode {
  std::string Provider, Sid, Mode;
  bool Tab = false;
  int64_t At = 0;
};
/// The modes an agent program can be asked in and that a tab learns.
bool learnableMode(const std::string& mode);
std::string sessModesPath(const std::string& stateDir);
/// PROVIDER:SID to record; empty when missing or unreadable.
std::map<std::string, sessMode> loadSessModes(const std::string& stateDir);
/// Stores the records given (an empty mode forgets the session's record); writes only when
/// something changed, at most 500 records, the oldest dropped.
void saveSessModes(const std::string& stateDir, const std::vector<sessMode>& records, int64_t now);
std::optional<sessMode> sessModeOf(const std::string& stateDir, const std::string& provider, const std::string& sid);

}  // namespace vxm

namespace vxm {

// ---- the newest conversation copy at a Claude tab's start

/// What the start of a tab does after the bring: stop with `why`, or report `note` and go on.
struct deskBringOutcome {
  std::string why, note;
  std::vector<std::string> left;  ///< one line per file named like a copy that was passed over
};
/// Brings the newest copy of the conversation into the folder the tab runs with and records
/// a bring that copied something among the resume events.
deskBringOutcome deskBringNewest(const std::string& stateDir, const std::string& sid, const std::string& cwd,
                                 const std::string& folder, const std::string& place, const std::string& title);

}  // namespace vxm

namespace vxm {

/// Readable terminal text of a transcript: each turn headed "You" and the agent's name, bold.
std::string transcriptText(const std::string& provider, const std::string& path);

}  // namespace vxm

#include <set>

#include "agents/claudecopy.h"

namespace vxm {

// ---- the copy check of saved Claude tabs (`vxm desk resume repair`)

/// The members of a saved tab the check reads.
struct deskTabRec {
  std::string Provider, Title, Sid, Place, Cfg, Want;
};
/// The verdict for one tab.
struct claudeCopyCheck {
  std::string Title, Sid;
  bool Live = false;
  std::string Root;
  std::optional<claudeCopy> Had;
  claudeCopy Newest;
  std::chrono::nanoseconds Behind{0};
  std::vector<claudeCopy> Lacks;

  /// The copy a repair copies from.
  std::optional<claudeCopy> source() const;
  /// One line for the person; empty when there is nothing to say.
  std::string line(const std::string& name) const;
};
/// The saved tabs ("tabs.json"); none when missing or unreadable.
std::vector<deskTabRec> deskTabRecs(const std::string& stateDir);
std::optional<claudeCopyCheck> claudeCheck(const std::string& sid, const std::string& cfg, const std::string& place);
std::vector<claudeCopyCheck> claudeTabChecks(const std::string& stateDir, const std::set<std::string>& live);
/// `vxm desk resume` with the words after "resume".
base::Error deskResumeCmd(client& c, const std::vector<std::string>& args);
/// `vxm desk resume repair`, with the words after "repair".
base::Error resumeRepairCmd(client& c, const std::vector<std::string>& args);

}  // namespace vxm
