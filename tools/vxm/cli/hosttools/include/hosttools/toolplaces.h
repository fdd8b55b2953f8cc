// The tool places: what of a home folder a contained command of the person's own model sees.
// A contained command sees none of the home folders but these, read-only: the folders and
// files toolchains and builds read, which hold no secret by default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hosttools/toolsettings.h"

namespace vxm {

/// One place of the table, as the path steps from the home folder ("/" between them).
struct toolPlace {
  std::string_view where;
  bool folder = false;   ///< a folder shown whole (but for the secret places' table in it)
  std::string_view why;  ///< why it is safe to show
  /// A settings file shown as its copy in this syntax; `none` for a place shown as it is.
  settingsSyntax copy = settingsSyntax::none;
};

/// The table.
const std::vector<toolPlace>& toolPlaces();

/// What of `homes` a contained command of the person's own model sees.
struct toolSight {
  /// The tool folders and files that come back as they are; of a folder kept as a link, the
  /// link and the folder it leads to.
  std::vector<std::string> bound;
  /// The settings files, each as its copy (`settingsCopy`), and the files they include.
  std::vector<toolCopy> copies;
  /// The folders in the tool folders that hold a package manager's own settings.
  std::vector<toolCover> covers;
};
/// Each existing tool place under each home. A tool folder that is a link is followed to its
/// folder, unless that is a home, holds one or is a place of the secret places' table: then it
/// is not shown.
toolSight toolSightIn(const std::vector<std::string>& homes);
/// The places of `toolSightIn` a note names: the places bound (not a link's real folder) and
/// the copies. Absolute paths.
std::vector<std::string> toolPlacesIn(const std::vector<std::string>& homes);

/// The one note a contained command's first result (a chat's run, a job's log) carries: which
/// home places the command sees (`shown`, as `toolPlacesIn` gives them; none for another
/// person's commands) and how the person shows another.
std::string toolPlacesNote(const std::vector<std::string>& shown, bool others);

}  // namespace vxm
