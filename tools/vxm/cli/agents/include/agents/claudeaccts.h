// The person's Claude Code sign-ins: the default one and the extra config folders, and the
// e-mail address each one's state file records.
#pragma once

#include <string>
#include <vector>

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

}  // namespace vxm
