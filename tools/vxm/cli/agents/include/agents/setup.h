// The setup catalogue: the developer tools and agent programs the Setup page lists, how each is
// installed on this system, and the check of which are here with their versions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vxm {

/// One platform's install entry of a tool.
struct toolInstall {
  std::string Command;  ///< one command line; empty: no installer there
  std::string Note;
};

/// One tool of the catalogue, as read.
struct toolDef {
  std::string ID, Name, Why, Group;
  std::vector<std::string> Platforms;  ///< empty: every platform
  std::string Probe;                   ///< the program looked for
  std::string URL;
  std::map<std::string, toolInstall> Install;  ///< by platform: "mac", "win", "linux"

  /// This system's install entry (none: empty).
  toolInstall here() const;
};

/// The catalogue's entries, parsed once (a later call gives the same list).
const std::vector<toolDef>& tools();
/// The entry with this id, or nullptr.
const toolDef* toolByID(const std::string& id);

/// One checked tool.
struct toolState {
  std::string ID, Name, Why, Group;
  bool Found = false;
  std::string Version, Path, Command, Note, URL;
};
/// "id", "name", "why", "group", "found", then "version", "path", "command", "note", "url"
/// when set.
nlohmann::ordered_json toolStateJSON(const toolState& s);
/// The basics and agents of this system, checked at once (one task per tool, each version run
/// within 5 s), in catalogue order.
std::vector<toolState> setupCheck();
/// {"tools": [...]} of setupCheck().
nlohmann::ordered_json setupJSON();

/// This computer's host name; empty when the system gives none.
std::string osHostname();

}  // namespace vxm
