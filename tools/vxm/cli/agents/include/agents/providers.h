// The five agent programs this computer may have (the provider table), where they are found,
// whether the person is signed in to them, and how they and the small commands around them
// are started: the search path, the child environment and the short run.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vxm {

/// One row of the provider table.
struct provider {
  std::string ID;
  std::string Name;  ///< shown to the person
  std::string Cmd;   ///< the program name looked up on the built search path
  std::string Company;
  std::vector<std::string> KeyEnv;  ///< variables that carry a saved API key to the program
  std::string KeyURL;               ///< the provider's API-key page
  std::vector<std::string> LoginArgs;
  std::vector<std::string> LoginFiles;  ///< relative to the home folder, "/"-separated
  std::vector<std::string> StatusArgs;  ///< empty: the program has no status command
  bool LoginCalls = false;              ///< peer calls may use the person's own sign-in
  std::string Note;
};

/// The table, in the order of every listing: claude, codex, grok, agy, gemini.
const std::vector<provider>& providers();
/// The row with exactly this id, or nullptr.
const provider* providerByID(std::string_view id);

/// One provider as found on this computer.
struct providerState {
  std::string ID, Name, Company;
  bool Installed = false;
  std::string Path;  ///< for a WSL install, its path inside the distribution
  bool SignedIn = false;
  std::string SignedBy;  ///< "login file", "account file", "status command" or empty
  std::string KeyURL;
  std::string Note;
  std::string Where;  ///< "WSL " and the distribution, or empty for an install here
};
/// The JSON object of a provider state: "id", "name", "company", "installed", "path" (when
/// set), "signed_in", "signed_by" (when set), "key_url", "note" (when set), "where" (when set).
nlohmann::ordered_json providerJSON(const providerState& s);

/// The person's home folder; empty when it cannot be found (paths then are relative to the
/// working folder).
std::string othersHome();
/// The search path agent programs are found and run with: our PATH, then the per-user
/// program folders in the home folder, whether they exist or not.
std::string builtPath();
/// The first regular, executable file named `name` on the built search path; empty when none.
std::string findExe(const std::string& name);
/// The environment for a child agent program: ours without PATH, then PATH=builtPath(), then
/// `extra`; of two entries with one name the later stays.
std::vector<std::string> procEnv(const std::vector<std::string>& extra = {});

/// Whether a sign-in of the program is on record here: (true, "login file") when one of its
/// login files exists, (true, "account file") for claude with a recorded account, else (false, "").
std::pair<bool, std::string> providerLoginFound(const provider& row);
/// True when a Claude state file of the default or an extra sign-in records an e-mail address.
bool claudeLoginRecorded();
/// How a Claude sign-in is named to the person: its e-mail address, else the folder's name,
/// else "the default Claude sign-in".
std::string claudeAcctLabel(const std::string& dir);
/// Detects one provider: its program, its sign-in here or inside WSL, and, with `status`, the
/// program's own status command for an install here (8 s limit).
providerState detectProvider(const provider& row, bool status);

/// The result of a short run: output and error output together (at most 1 MiB), and the exit
/// code: 127 when the program could not start, 124 when it ran out of time (no output then).
struct shortRun {
  std::string output;
  int code = 0;
};
/// Runs a program without a shell, in a process group of its own, with `env` as its whole
/// environment; at the limit the whole group is killed.
shortRun runShortWith(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                      const std::vector<std::string>& env);
/// runShortWith with `input` on standard input (none: /dev/null) and, without `withErrors`,
/// error output left out of the result (on /dev/null).
shortRun runShortInput(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, const std::vector<std::string>& env,
                       std::optional<std::string_view> input, bool withErrors);
/// runShortWith with procEnv().
shortRun runShort(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace vxm
