// The platform's own switches from the environment, read once (the tests read them again
// through plat_env_reload after they change a variable).
#pragma once

#include <string>

namespace platgtk {
struct env_values {
  bool test_hooks = false;     ///< VEXMOOR_DESK_TEST_HOOKS set
  std::string test_dialogs;    ///< VEXMOOR_DESK_TEST_DIALOGS, at most 1023 bytes
  std::string browser_file;    ///< VEXMOOR_DESK_BROWSER_FILE, at most 1023 bytes
  bool devtools = false;       ///< VEXMOOR_DESK_DEVTOOLS set
  bool classic_frame = false;  ///< VEXMOOR_DESK_CLASSIC_FRAME set (also empty)
  std::string config_home;     ///< XDG_CONFIG_HOME
  std::string home;            ///< HOME
  std::string data_home;       ///< XDG_DATA_HOME
  bool copies_dirs_set = false;
  std::string copies_dirs;  ///< VEXMOOR_DESK_COPIES_DIRS, at most 4095 bytes
  std::string trash_dir;    ///< VEXMOOR_DESK_TRASH_DIR, at most 1023 bytes
};
const env_values& env();
}  // namespace platgtk
