// tui.json: five switches the person keeps between runs.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app.h"
#include "base/files.h"
#include "base/json.h"

namespace vxm {

namespace {

// Beyond any real settings file; a larger one is not ours to decode.
constexpr size_t kConfigMax = 1 << 20;

// The table drives both loading and saving, so a switch added to kKeys is read and written with no
// other edit here.
struct configKey {
  const char* name;
  bool tuiConfig::*field;
};
constexpr configKey kKeys[] = {{"frames", &tuiConfig::Frames},
                               {"mouse", &tuiConfig::Mouse},
                               {"expand_tools", &tuiConfig::ExpandTools},
                               {"show_archived", &tuiConfig::ShowArchived},
                               {"sidebar", &tuiConfig::Sidebar}};

}  // namespace

// The first non-empty variable wins. VXM_TUI_CONFIG is the whole file path, while the other two
// are directories: HOME=/home/ada gives /home/ada/.config/vexmoor/tui.json. An empty result makes
// load and save do nothing.
std::string tuiConfigPath(const getenvFn& getenv) {
  if (std::string p = getenv("VXM_TUI_CONFIG"); !p.empty()) return p;
  if (std::string x = getenv("XDG_CONFIG_HOME"); !x.empty()) return x + "/vexmoor/tui.json";
  if (std::string h = getenv("HOME"); !h.empty()) return h + "/.config/vexmoor/tui.json";
  return {};
}

void loadTUIConfig(const std::string& path, tuiConfig& cfg) {
  if (path.empty()) return;
  auto text = base::readFile(path, kConfigMax);
  if (!text) return;
  auto v = base::jsonParse(*text);
  if (!v || !v->is_object()) return;
  // A key that is missing or not a boolean leaves cfg as the caller set it, so defaults must be in
  // place first: "mouse": 1 changes nothing.
  for (const auto& k : kKeys)
    if (auto it = v->find(k.name); it != v->end() && it->is_boolean()) cfg.*k.field = it->get<bool>();
}

// The text is built from kKeys alone, so other keys in an existing file do not survive a save.
void saveTUIConfig(const std::string& path, const tuiConfig& cfg) {
  if (path.empty()) return;
  std::string text = "{\n";
  bool first = true;
  for (const auto& k : kKeys) {
    if (!first) text += ",\n";
    first = false;
    text += std::string("  \"") + k.name + "\": " + (cfg.*k.field ? "true" : "false");
  }
  text += "\n}\n";
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent, so no directory is made.
  if (!dir.empty() && base::makeDirs(dir, 0700)) return;
  (void)base::writeFileAtomic(path, text, 0600);
}

}  // namespace vxm
