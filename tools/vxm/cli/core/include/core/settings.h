// The settings a run takes from its environment: read once at start, carried by the client,
// and handed to children in an environment of their own, so nothing changes the process's
// environment while threads run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vxm {

/// The login settings of a run, as the account choice leaves them.
struct settings {
  std::optional<std::string> configDir;    ///< VEXMOOR_CONFIG_DIR; none when unset
  std::optional<std::string> credentials;  ///< VEXMOOR_CREDENTIALS; none when unset
  std::string terminalCredentials;         ///< VEXMOOR_TERMINAL_CREDENTIALS (the terminal's own store kind)

  bool operator==(const settings&) const = default;
};

/// The settings the environment names now.
settings settingsFromEnv();

/// The settings of this run. Until start-up fixes them they are read from the environment at
/// each call (the unit tests change it between cases).
settings runSettings();
/// Fixes the run's settings; start-up calls it once, before any thread runs.
void fixRunSettings(settings s);

/// The config folder the settings name: VEXMOOR_CONFIG_DIR when non-empty, else the default one.
std::string configDirOf(const settings& s);
/// True when they name another config folder than the default one.
bool scopedConfigOf(const settings& s);

/// The environment a child of this run starts from: ours, with the run's settings in place of
/// what the environment said of them.
std::vector<std::string> runEnvironment();
/// `env` with the settings in place of its entries for them.
std::vector<std::string> withSettings(const std::vector<std::string>& env, const settings& s);

}  // namespace vxm
