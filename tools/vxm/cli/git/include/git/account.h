// The person's account on the service's git as the chat commands and the project-folder sync
// use it: the stored account, the credential helper of this program, and the git settings
// given through the environment rather than any settings file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;
struct settings;

/// Keeps git from asking on a terminal.
inline const std::string kNoPrompt = "GIT_TERMINAL_PROMPT=0";

struct gitAcct {
  std::string Server, Base, User, Name, Email, At;
};

/// The account stored in the client's "git-account.json"; none when missing or unreadable.
std::optional<gitAcct> gitAccountStored(const client& c);
/// The stored account, else the one the service names (then stored).
base::Result<gitAcct> gitAccountAny(client& c, const base::Context& ctx);
/// git's credential-helper setting for this program and the client.
std::string gitHelper(const client& c);
/// The numbered GIT_CONFIG_ entries that give git the helper and the "vxm:" address rewrites.
std::vector<std::string> gitEnvFor(const std::string& helper, const std::vector<std::string>& env, const gitAcct& a);
/// `gitEnvFor` for the stored account; none without one.
std::vector<std::string> deskGitEnv(const client& c, const std::vector<std::string>& env);
/// "GIT_CONFIG_GLOBAL=" this login's own "gitconfig" when the login keeps its settings in a
/// config folder of its own, that file exists and no GIT_CONFIG_GLOBAL is set; else nothing.
std::vector<std::string> gitScopedEnv(const settings& s);

}  // namespace vxm
