/*
 * Holds the choice of config folder and credential store for a run, and hands that choice to child
 * processes. Until fixRunSettings is called, each query reads the environment afresh; afterwards
 * the fixed copy answers and is also written over the environment given to children.
 */
#include "core/settings.h"

#include <atomic>
#include <utility>

#include "core/loginstore.h"
#include "plat/fs.h"

namespace vxm {

namespace {

constexpr const char* kConfigDir = "VEXMOOR_CONFIG_DIR";
constexpr const char* kCredentials = "VEXMOOR_CREDENTIALS";

// Keeps a variable that is set but empty apart from one that is not set.
std::optional<std::string> envValue(const char* name) {
  if (!plat::hasEnv(name)) return std::nullopt;
  return plat::getEnv(name);
}

// Written once before any thread runs, then only read.
std::atomic<bool> fixed{false};
settings& fixedSettings() {
  static settings s;
  return s;
}

}  // namespace

settings settingsFromEnv() {
  settings s;
  s.configDir = envValue(kConfigDir);
  s.credentials = envValue(kCredentials);
  s.terminalCredentials = plat::getEnv("VEXMOOR_TERMINAL_CREDENTIALS");
  return s;
}

settings runSettings() {
  // The acquire pairs with the release in fixRunSettings: whoever sees the flag also sees the
  // complete settings.
  if (fixed.load(std::memory_order_acquire)) return fixedSettings();
  return settingsFromEnv();
}

void fixRunSettings(settings s) {
  fixedSettings() = std::move(s);
  fixed.store(true, std::memory_order_release);
}

std::string configDirOf(const settings& s) {
  if (s.configDir && !s.configDir->empty()) return *s.configDir;
  return defaultConfigDir();
}

// Naming the default folder explicitly does not count as scoped.
bool scopedConfigOf(const settings& s) {
  if (!s.configDir || s.configDir->empty()) return false;
  // Paths compare exactly here: two spellings are two folders on this system.
  return cleanPath(*s.configDir) != cleanPath(defaultConfigDir());
}

// Both names are stripped first, so an unset choice also removes an inherited value and no name
// appears twice.
std::vector<std::string> withSettings(const std::vector<std::string>& env, const settings& s) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const auto& e : env) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name != kConfigDir && name != kCredentials) out.push_back(e);
  }
  if (s.configDir) out.push_back(std::string(kConfigDir) + "=" + *s.configDir);
  if (s.credentials) out.push_back(std::string(kCredentials) + "=" + *s.credentials);
  return out;
}

std::vector<std::string> runEnvironment() {
  std::vector<std::string> env = plat::environment();
  if (!fixed.load(std::memory_order_acquire)) return env;
  return withSettings(env, fixedSettings());
}

}  // namespace vxm
