// Where the camera pane's clips go: the person's videos folder (as the desktop's user-dirs.dirs
// names it) with "Vexmoor" under it, and the names of the clips in it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace panes {

/// The absolute XDG_VIDEOS_DIR of a user-dirs.dirs text ("$HOME" expanded), the last one set;
/// empty when it is missing, relative or malformed.
std::string user_dirs_videos(std::string_view text, std::string_view home);
/// XDG_VIDEOS_DIR of `$XDG_CONFIG_HOME/user-dirs.dirs` (else `$HOME/.config/...`), else
/// `$HOME/Videos`; then "/Vexmoor".
std::string media_videos_dir();
/// A clip's free path in `folder` for a recording started at `when`: "YYYY-MM-DD HH.MM.SS.mp4",
/// then " (2)", " (3)"... before ".mp4" while the name is taken; empty after " (999)".
std::string media_clip_path(const std::string& folder, const std::tm& when);
/// How many clips (".mp4" files) `folder` holds, counted up to 999.
int media_clip_count(const std::string& folder);

}  // namespace panes
