// What the app takes from its environment. It is read once, before the window opens, into one
// value that every module reads; the app never looks at its environment again.
#pragma once

#include <string>
#include <utility>
#include <vector>

/// One variable: whether it is set, and its text when it fits the variable's limit (a longer
/// value reads as set and empty, so it never reaches a path or a file cut short).
struct env_var {
  bool set = false;
  std::string text;
  /// Set and not empty.
  bool given() const { return set && !text.empty(); }
};

struct desk_env_values {
  env_var test_hooks;   ///< VEXMOOR_DESK_TEST_HOOKS: the tests' switch
  env_var test_script;  ///< the tests' page driver
  env_var voice_say, metrics, frame, config_dir, account, ticket_file, no_tray, tray_regkey, tray_exe, ask_go, quiet,
      ask_log, strip_log, badge_log, film, dir, url, appearance, vxm, xdg_data_home, credentials;
  /// The Agents pane: its switch, the `vxm` it runs, the desk host's folders, the tests' answers.
  env_var agents, vxm_cli, zezaze_dir, xd_dir, agents_confirm_file, agents_confirm_answer, agents_choose_answer,
      pick_folder, agents_open, home;
  /// The remote-control pane: the keychain a test names, and the switches of its background runs.
  env_var keychain, no_auto_remote, no_device_watch, path;
  /// The variables a `vxm` child still needs, in a fixed order, only those that are set.
  std::vector<std::pair<std::string, std::string>> pass;
};

/// The environment as the app read it.
const desk_env_values& desk_env();
/// Reads the environment again, the platform's switches too (tests, which change it before the
/// module under test runs).
void desk_env_reload();
