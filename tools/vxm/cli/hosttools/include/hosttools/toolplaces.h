// The tool places: what of a home folder a contained command of the person's own model sees.
// A contained command sees none of the home folders but these, read-only: the folders and
// files toolchains and builds read, which hold no secret by default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vxm {

/// One place of the table, as the path steps from the home folder ("/" between them).
struct toolPlace {
  std::string_view where;
  bool folder = false;   ///< a folder shown whole (but for the secret places' table in it)
  std::string_view why;  ///< why it is safe to show
};

/// The table.
const std::vector<toolPlace>& toolPlaces();

/// What of `homes` a contained command of the person's own model sees: each existing tool place
/// under each home, a file only while `secretInText` finds no secret in it, and of ssh's folder
/// `config`, `known_hosts` and the `*.pub` files under the same rule. Absolute paths.
std::vector<std::string> toolPlacesIn(const std::vector<std::string>& homes);

/// The one note a contained command's first result (a chat's run, a job's log) carries: which
/// home places the command sees (`shown`, as `toolPlacesIn` gives them; none for another
/// person's commands) and how the person shows another.
std::string toolPlacesNote(const std::vector<std::string>& shown, bool others);

}  // namespace vxm
