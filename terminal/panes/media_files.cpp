/*
 * Finds the folder for recorded clips, names a new clip in it and counts the clips already there.
 * media_videos_dir reads the user-dirs.dirs settings through user_dirs_videos and falls back to
 * Videos under the home folder when that yields nothing. The result goes to media_clip_path and
 * media_clip_count as their folder. Nothing here creates a folder or a file.
 */
#include "termpanes/media_files.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "plat/fs.h"

namespace panes {

namespace {

// Caps both the numbered names tried for one second and the count that media_clip_count reports.
constexpr int kMostClips = 999;

// The quoted value after NAME= on one line, backslash escapes undone; false when malformed.
bool quoted_value(std::string_view line, std::string& out) {
  if (line.empty() || line.front() != '"') return false;
  out.clear();
  for (size_t i = 1; i < line.size(); i++) {
    char c = line[i];
    if (c == '"') {
      std::string_view rest = line.substr(i + 1);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      // After the closing quote only blanks or a # comment may follow, so "/a" b is malformed.
      return rest.empty() || rest.front() == '#';
    }
    if (c == '\\') {
      if (++i == line.size()) return false;
      c = line[i];
    }
    // Checked after unescaping, so a backslash does not let a control character through. The
    // unsigned cast keeps UTF-8 bytes from 0x80 up out of the test.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    out += c;
  }
  return false;
}

}  // namespace

std::string user_dirs_videos(std::string_view text, std::string_view home) {
  static constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
  // The last usable setting wins; a later malformed or relative one is skipped and leaves the
  // earlier folder standing.
  std::string found;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    std::string v;
    if (!quoted_value(line.substr(kKey.size()), v)) continue;
    std::string path;
    if (v == "$HOME" || v.starts_with("$HOME/")) {
      if (home.empty() || home.front() != '/') continue;
      // Dropping the five characters of $HOME keeps the slash: with home /h, "$HOME/Filme" becomes
      // /h/Filme, and a bare "$HOME" becomes /h.
      path = std::string(home) + v.substr(5);
    } else if (v.starts_with('/')) {
      path = v;
    } else {
      continue;  // a relative folder would land wherever the terminal was started
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    found = path;
  }
  return found;
}

std::string media_videos_dir() {
  const std::string home = plat::getEnv("HOME");
  std::string config = plat::getEnv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored just like an unset one.
  if (config.empty() || config.front() != '/') config = home + "/.config";
  std::string videos;
  if (auto text = base::readFile(config + "/user-dirs.dirs", 1 << 16)) videos = user_dirs_videos(*text, home);
  if (videos.empty()) videos = home + "/Videos";
  return videos + "/Vexmoor";
}

std::string media_clip_path(const std::string& folder, const std::tm& when) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d.%02d.%02d", when.tm_year + 1900, when.tm_mon + 1,
                when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  for (int n = 1; n <= kMostClips; n++) {
    std::string path = folder + "/" + stamp + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ".mp4";
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as a
    // taken name.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
  }
  // An empty path tells the caller that all 999 names for this second are taken.
  return {};
}

int media_clip_count(const std::string& folder) {
  std::error_code ec;
  int n = 0;
  // A folder that cannot be opened sets ec and gives 0.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end && n < kMostClips; it.increment(ec))
    if (it->path().extension() == ".mp4" && it->is_regular_file(ec)) n++;
  return n;
}

}  // namespace panes
