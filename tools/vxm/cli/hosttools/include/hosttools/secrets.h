// Where developer tools keep their sign-ins, keys and histories: the one table that every
// sandbox, every command that sends files away and every file tool of the box reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vxm {

/// One place of the table, written as the path steps from the home folder ("/" between them);
/// a step may hold "*" (any run of characters of that step).
struct secretPlace {
  std::string_view group;  ///< one of `secretGroups()`
  std::string_view where;
  /// What it is, as a refusal names it after "is" ("gh's sign-in").
  std::string_view what;
  bool folder = false;  ///< everything below it counts too
  /// A variable naming the folder that `where`'s first `envSteps` steps stand for
  /// (CLAUDE_CONFIG_DIR), or with `envSteps` 0 the place itself (KUBECONFIG: a list of files);
  /// or empty.
  std::string_view env = {};
  /// The agent-session settings' key naming that folder too, or empty.
  std::string_view xdKey = {};
  /// Of this folder the host keys, the settings and the public keys stay in sight of a sandbox.
  bool keepHostKeys = false;
  unsigned envSteps = 1;
  /// A name that only sometimes holds a secret (a project's own .npmrc, a certificate): a
  /// sandbox hides it, but what leaves the computer is judged by what it holds.
  bool byContent = false;
};

/// The table, grouped, groups in the order of `secretGroups()`.
const std::vector<secretPlace>& secretPlaces();
/// The groups' names, in order.
const std::vector<std::string_view>& secretGroups();
/// The group of this product's own places at their default places; their real folders follow
/// the settings (the config folder, the device keys, the sealing key), which a sandbox hides too.
inline constexpr std::string_view kOwnSecretsGroup = "this product's own";
/// The group of the agent programs' sign-ins, .env and settings files.
inline constexpr std::string_view kAgentSecretsGroup = "agent programs";

/// Whether the path ("/" or "\" between steps, case ignored) is a place of the table or lies in
/// a folder of it. A one-step entry names a file (the last step) or a folder (any step) of that
/// name anywhere; an entry of several steps matches those steps in a row, at the end for a file.
bool secretPath(std::string_view path);
/// The entry that `secretPath` matches the path by, one that always means a secret
/// (`byContent` false) before one that only sometimes does; null when none.
const secretPlace* secretPlaceOf(std::string_view path);
/// Whether a single name (no "/") is one a one-step entry names: what a sandbox leaves out of
/// a folder it lists.
bool secretName(std::string_view name);
/// The table's fixed places (entries without "*") under each home folder, then those of the
/// folders the entries' variables and the agent-session settings name, absolute; and of the
/// first home the XDG config and data folders' ones when those lie elsewhere. A link's real
/// place follows it. Whether or not they exist.
struct secretWhere {
  std::string path;
  const secretPlace* entry = nullptr;
};
std::vector<secretWhere> secretPlacesFor(const std::vector<std::string>& homes);
/// The table as git pathspecs that leave its files out (":(exclude,glob,icase)...").
std::vector<std::string> secretExcludes();

}  // namespace vxm
