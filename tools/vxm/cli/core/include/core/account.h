// Which login a run uses: the account option and the account choice.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;
struct settings;

/// Removes the account option ("--account NAME", "--account=NAME"; a later one wins; "--"
/// ends the walk) and gives (account name, the rest). Without one the name is VEXMOOR_ACCOUNT.
std::pair<std::string, std::vector<std::string>> takeAccount(std::vector<std::string> args);

/// Chooses the login for this run before any command runs, naming its folder and store kind in
/// `s`; an error ends the process with 2.
base::Error pickAccount(const std::string& command, const std::string& account, const std::string& server, settings& s);

/// Where the login in use comes from: "terminal", "token", "desktop", "desktop-named",
/// "desktop-tab" or "config-dir". Set once by `pickAccount`.
const std::string& accountSource();
/// Sets it (tests, and `pickAccount`).
void setAccountSource(std::string source);

/// The desktop data folder: VEXMOOR_DESK_DIR, else $XDG_DATA_HOME/vexmoor; empty when unknown.
std::string deskDataDir();
/// The folder name of an account: ASCII letters, digits and "-._@" kept, "_" per other byte.
std::string deskSafeName(const std::string& name);
/// The account's folder when it holds a login for the server (in the store the settings name
/// for it), else empty.
std::string deskAccountDir(const std::string& name, const std::string& server, const settings& s);
/// The desktop app's current account, or empty.
std::string deskCurrentAccount();
/// The e-mails of the desktop accounts, in folder-name order.
std::vector<std::string> deskAccounts();
/// Whether two folder paths name the same folder (cleaned; exact comparison on this system).
bool sameDir(const std::string& a, const std::string& b);

/// The e-mail of the login in use, or empty.
std::string accountEmail(client& c, const base::Context& ctx);
/// "as EMAIL (PHRASE)" naming the account and where its login comes from.
std::string accountLine(client& c, const base::Context& ctx);

}  // namespace vxm
