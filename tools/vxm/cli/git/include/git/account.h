// The person's account on the service's git as the commands, the desk host and the chat
// commands use it: the kept account, the credential helper of this program, the git settings
// given through the environment, the command shims and the lasting global settings.
#pragma once

#include <cstdint>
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

/// The person's account on the service's git ("git-account.json").
struct gitAcct {
  std::string Server;  ///< "server": the service address of the login it belongs to
  std::string Base;    ///< "base": the git server's address, no trailing "/", http(s) with a host
  std::string User;    ///< "user": the git user; never empty in a kept account
  std::string Name;    ///< "name": the account's user name (git author name)
  std::string Email;   ///< "email": the account's e-mail (git author e-mail)
  int64_t At = 0;      ///< "at": when it was asked, Unix seconds
};

/// The path of "git-account.json" in the client's config folder.
std::string gitAcctPath(const client& c);
/// The kept account: none when the file is missing, unreadable, of another service address, or
/// without a base (http or https with a host) or user.
std::optional<gitAcct> gitAccountKept(const client& c);
/// The kept account unless `fresh`; otherwise, or without one, the account the service names
/// (then kept). "not signed in", "this server has no Vexmoor git", "your git account is still
/// being made; try again in a minute", or the error of asking.
base::Result<gitAcct> gitAccount(client& c, const base::Context& ctx, bool fresh);
/// `gitAccount` without the fresh flag, and once more with it when that fails.
base::Result<gitAcct> gitAccountAny(client& c, const base::Context& ctx);
/// The base address as it must be: the text less trailing "/" when it is an http or https
/// address with a host; none otherwise.
std::optional<std::string> gitBaseOf(const std::string& gitURL);

/// git's credential-helper command line: "!VEXMOOR_URL=SERVER EXE --config-dir DIR git-credential",
/// each value shell-quoted, backslashes of the path and the folder turned into "/".
std::string gitHelperFor(const std::string& server, const std::string& exe, const std::string& configDir);
/// `gitHelperFor` of the client's service, `vxmExe` and the client's config folder.
std::string gitHelper(const client& c);
/// The nine entries (four numbered GIT_CONFIG_ pairs and the count) that give git the helper and
/// the "vxm:" address rewrites, numbered after the count of the last "GIT_CONFIG_COUNT=" entry of
/// `env` (0 when none or not a number). Only these entries, never `env`.
std::vector<std::string> gitEnvFor(const std::string& helper, const std::vector<std::string>& env, const gitAcct& a);
/// The entries of `gitEnvFor` (`set`) with the trust roots the person named (CURL_CA_BUNDLE or
/// SSL_CERT_FILE, SSL_CERT_DIR) added for the service's git after them, the count moved on.
std::vector<std::string> gitWithRoots(std::vector<std::string> set, const gitAcct& a);
/// The environment of a git command run for the person: `env` with the entries of `gitEnvFor`
/// (numbered after its own count), the named trust roots and GIT_TERMINAL_PROMPT=0 set over it.
std::vector<std::string> gitCommandEnv(const client& c, const std::vector<std::string>& env, const gitAcct& a);
/// `gitEnvFor` for the kept account; none without one (never asks the service).
std::vector<std::string> deskGitEnv(const client& c, const std::vector<std::string>& env);
/// "GIT_CONFIG_GLOBAL=" this login's own "gitconfig" when the login keeps its settings in a
/// config folder of its own, that file exists and no GIT_CONFIG_GLOBAL is set; else nothing.
std::vector<std::string> gitScopedEnv(const settings& s);

/// The "bin" folder of the client's config folder, where the command shims lie.
std::string deskBinDir(const client& c);
/// The text of one shim: a sh script that runs this program (with `prefix` words first),
/// pinned to the client's service and config folder unless the caller names a config folder.
std::string deskShimText(const client& c, const std::string& prefix);
/// Writes the shims "vxm" and "project" (0700) when their content changed; silent.
void deskWriteShim(const client& c);
/// At desk-host start and each account change: the fresh account, the shims and the global git
/// settings; nothing with VXM_NO_GIT_SETUP=1 or on any failure, and nothing reported.
void deskGitRefresh(client& c, const base::Context& ctx);
/// Adds the four settings to the person's global git config while it has neither a helper for
/// the base nor a "vxm:" rule; a failed add takes back the ones before it.
void deskGitGlobal(client& c, const base::Context& ctx, const gitAcct& a);

}  // namespace vxm
