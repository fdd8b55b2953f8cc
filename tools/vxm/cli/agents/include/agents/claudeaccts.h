// The person's Claude Code sign-ins: the default one and the extra config folders, and the
// e-mail address each one's state file records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {
class TaskGroup;
}

namespace vxm {

/// One Claude sign-in; an empty Dir is the default sign-in.
struct claudeAcct {
  std::string Name;
  std::string Dir;
};

/// AI_STATE_DIR, else ~/.cache/vexmoor-si0/root-scratch when it is a folder, else ~/.config/ai.
std::string aiStateDir();
/// FLEET_CLAUDE_DIRS, else ~/.claude-accounts.
std::string claudeAcctRoot();
/// Empty for "default", else the sign-ins folder joined with the name.
std::string claudeAcctDir(const std::string& name);
/// The sign-ins the ACCOUNTS file lists, then the signed-in folders of the sign-ins folder.
std::vector<claudeAcct> claudeAccounts();
/// ".claude.json" in dir, or in the home folder for the default sign-in.
std::string claudeStateFile(const std::string& dir);
/// The state file's "oauthAccount" "emailAddress"; empty when missing or unreadable.
std::string claudeEmail(const std::string& dir);

/// True when the path is a folder (links followed).
bool dirExists(const std::string& path);
/// The agent-program environment with every CLAUDE_CONFIG_DIR (any letter case) removed and,
/// for an extra sign-in, CLAUDE_CONFIG_DIR=dir appended: the default runs with none at all.
std::vector<std::string> claudeEnvFor(const std::string& dir);

/// One reading of a sign-in's status.
struct claudeAuthSeen {
  bool ok = false;     ///< signed in
  bool known = false;  ///< the program itself said so
  int64_t ends = 0;    ///< Unix seconds when the sign-in ends; 0 unknown
  std::chrono::system_clock::time_point at{};
};
/// Whether the sign-in with config folder `dir` is signed in: the cached reading while it is
/// younger than `maxAge`, else `exe auth status` (20 s). A caller allowing any age waits for a
/// run already asking that folder and takes its answer; a zero age always asks anew. Only the
/// map is locked, never the run.
claudeAuthSeen claudeAuthRead(const std::string& exe, const std::string& dir, std::chrono::milliseconds maxAge);
/// Starts fresh readings of the sign-ins among `dirs` whose cached reading is older than
/// `maxAge` and that no run asks yet, side by side, each a task of `tasks`; a claudeAuthRead
/// of one of them then waits for its run.
void claudeAuthAsk(base::TaskGroup& tasks, const std::string& exe, const std::vector<std::string>& dirs,
                   std::chrono::milliseconds maxAge);
/// The cached reading of the sign-in, however old; none before the first.
std::optional<claudeAuthSeen> claudeAuthCached(const std::string& dir);
/// Drops the cached reading, so the next read asks the program again.
void claudeAuthForget(const std::string& dir);
/// For tests: the clock the cached readings are stamped and aged by; none is the system's.
void claudeAuthClockSet(std::function<std::chrono::system_clock::time_point()> clock);
/// Unix seconds of the status command's "loginExpiresAt": RFC 3339 text, a number or a text
/// holding one (milliseconds above 100000000000); 0 otherwise.
int64_t signEndsIn(const nlohmann::json& raw);
/// Copies one plain file through dst + ".vxmcopy" (0600), renamed over dst.
base::Error copyFileTo(const std::string& src, const std::string& dst);
/// Makes sure the conversation of the transcript (ROOT/projects/KEY/SID.jsonl) is in config
/// folder dir as its newest copy.
base::Error claudeCopySession(const std::string& transcript, const std::string& dir);

}  // namespace vxm
