// The person's own git and the service's git: the credential helper git runs for the
// service's git address, and the credential it keeps between runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "core/commands.h"

namespace vxm {

struct client;

/// The rows and usage texts of git-credential.
commandSet gitCommands();

/// The kept git credential ("git-credential.json" in the config folder).
struct gitCred {
  std::string Server;    ///< "server": the service address of the login it belongs to
  std::string Protocol;  ///< "protocol": as git names it (https)
  std::string Host;      ///< "host": host and port, as git writes it
  std::string Username;  ///< "username"
  std::string Password;  ///< "password": the git token (sealed for this user in the file)
  std::string GitBase;   ///< "git_base"
};

/// The kept credential of `server`: none when the file is missing, unreadable, of another
/// service or without a password.
std::optional<gitCred> loadGitCred(const client& c, const std::string& server);
/// Keeps the credential (the folder made 0700, the file 0600, the password sealed).
base::Error saveGitCred(const client& c, const gitCred& cred);
/// Asks the service for the account's git credential (once more after a 401).
base::Result<gitCred> fetchGitCred(client& c, const base::Context& ctx);
/// git's credential attributes: KEY=VALUE lines up to an empty line or the end of input.
std::map<std::string, std::string> readCredAttrs(const base::Context& ctx, base::Reader& in);
/// `vxm git-credential get|store|erase`: git's request on the client's stdin, the answer on its
/// stdout, notes on its stderr.
base::Error gitCredential(client& c, const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace vxm
