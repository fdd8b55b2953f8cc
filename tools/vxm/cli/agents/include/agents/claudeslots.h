// The person's Claude sign-ins as slots of one place (this computer or a WSL distribution),
// whether each is signed in, their usage room from the limit record, the limit markers and
// the usage readings, and their ranking by room.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vxm {

/// One sign-in in one place.
struct acctSlot {
  std::string Name;
  std::string Cfg;    ///< CLAUDE_CONFIG_DIR as Claude Code is given it; empty for the default
  std::string Local;  ///< the folder as this computer reaches it
  std::string Email;
  std::string WSL;  ///< the distribution; empty here
};
/// The lower-cased e-mail, else "dir:" + WSL + ":" + Name.
std::string acctKey(const acctSlot& s);
/// The e-mail, else the name.
std::string acctLabel(const acctSlot& s);
/// 1 to 80 ASCII letters, digits, "-", ".", "_" or "@", and neither "." nor "..".
bool validAcctName(const std::string& name);

/// A slot's room at one moment.
struct acctRoom {
  bool Known = false;
  double H5 = 0, D7 = 0;
  int64_t D7Reset = 0, H5Reset = 0;
  int64_t Until = 0;  ///< limited until then (Unix seconds); 0 when not limited
};
struct acctChoice {
  acctSlot Slot;
  acctRoom Room;
  double Score = 0;
};
/// One entry of "claude-limits.json".
struct acctLimit {
  int64_t until = 0;
  std::string why;
  int64_t at = 0;
};

/// ".claude" in the home folder.
std::string claudeDefaultLocal();
/// The slots of this computer: the person's sign-ins in order, then the default one when it
/// holds an e-mail and no listed sign-in is it.
std::vector<acctSlot> acctSlotsHere();
/// The e-mail of a Claude state file; empty when missing or no JSON.
std::string emailIn(const std::string& path);
/// The slot whose config is `cfg` (the default folder counts as empty).
std::optional<acctSlot> slotOf(const std::vector<acctSlot>& slots, const std::string& cfg);
/// Signed in: the status command's cached answer (120 s) here; the credentials file's
/// presence inside WSL.
bool slotSignedIn(const std::string& exe, const acctSlot& s);
/// "claude-limits.json" in the xd folder.
std::string acctLimitsPath();
/// The limit record; empty when missing or it does not read.
std::map<std::string, acctLimit> acctLimitsLoad();
/// The slot's room: the record's limit, and for a slot here with a valid name its marker and
/// its usage reading.
acctRoom acctRoomOf(const std::map<std::string, acctLimit>& limits, int64_t now, const acctSlot& s);
/// The slots with room, best (lowest score) first; `load` counts live tabs per account key.
std::vector<acctChoice> acctRank(const std::vector<acctSlot>& slots, const std::map<std::string, int>& load,
                                 int64_t now);

/// The best-ranked signed-in slot whose account key is not `skip`.
std::optional<acctChoice> acctBest(const std::string& exe, const std::vector<acctSlot>& slots,
                                   const std::map<std::string, int>& load, const std::string& skip);

/// The slots of one running WSL distribution (its name matched ignoring case): the default
/// sign-in and each ".claude-accounts" folder that holds an e-mail; empty when not running.
std::vector<acctSlot> acctSlotsWSL(const std::string& distro);

/// The usage-limit message that ends a transcript; all empty when there is none.
struct limitHit {
  std::string id, text;
  int64_t at = 0;  ///< Unix seconds
};
limitHit claudeLimitHit(const std::string& path);
/// The text of a message's "content": a string, or the "text" of a list's parts joined by spaces.
std::string contentText(const nlohmann::json& raw);
/// "weekly" when the text speaks of a week, else "5h".
std::string limitKind(const std::string& text);
/// Unix seconds when the limit the text reports lifts, worked out against `now`.
int64_t limitUntil(const std::string& text, int64_t now);
/// Records a limit in the limit record and, for a sign-in here, its marker; never shortens one.
void acctLimitMark(int64_t until, const std::string& why, const acctSlot& s);

/// A session's transcript in one Claude config folder; empty when there is none.
std::string transcriptIn(const std::string& folder, const std::string& cwd, const std::string& sid);
/// Copies a conversation, its file history and its task lists from config folder `from` to `to`.
base::Error acctMoveSessionFiles(const std::string& transcript, const std::string& from, const std::string& to,
                                 const std::string& sid);

}  // namespace vxm
