// The terminal's settings file, "config.ini", and the start-up settings around it.
#pragma once

#include <string>

struct Tab;

/// The settings file's values.
struct ConfigState {
  std::string g_cfg_dir{};      ///< the config folder
  char g_cfg_dir_line[1100]{};  ///< the dir= value exactly as read, written back unchanged
  char g_last_dir[1024]{};
  int g_win_w = 0, g_win_h = 0;
  int g_clean_copy = 1, g_cfg_elevated = 0, g_ctrl_copy = 1;
  /// Set once the last tab closed: a window would be destroyed now.
  int g_window_done = 0;
};
inline ConfigState& cfgState() {
  static ConfigState s;
  return s;
}

/// The config folder: `VEXMOOR_TERM_TEST_CONFIG` as it is, else "vexmoor" in the data folder.
std::string config_dir();
/// Reads "config.ini" (creating the folder, 0700); a missing file changes nothing.
void config_load();
/// Applies one line of the file (exposed for the reader's rules).
void config_line(const char* line);
/// Writes "config.ini" whole (a temporary file renamed over it); failures are skipped.
void config_save();
/// The file's text as `config_save` would write it.
std::string config_text();
/// The tab's folder becomes the last folder.
void remember_dir(const Tab* t);
/// The start file sh tabs read to run their command first.
std::string cmd_start_file();
