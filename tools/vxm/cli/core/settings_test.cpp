/*
 * Checks how settings pass into a child's environment and which config folder they select.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

namespace vxm {
namespace {

TEST(Settings, ChildEnvironmentCarriesTheRunsChoice) {
  using V = std::vector<std::string>;
  // The last name only begins like a known one and must survive, which shows that names are
  // compared whole.
  const V env = {"HOME=/h", "VEXMOOR_CONFIG_DIR=/old", "VEXMOOR_CREDENTIALS=file", "VEXMOOR_CONFIG_DIRX=keep"};
  struct Case {
    settings s;
    V want;
  };
  const Case cases[] = {
      // Unset in the run: gone from the child's.
      {{}, {"HOME=/h", "VEXMOOR_CONFIG_DIRX=keep"}},
      {{.configDir = "/new"}, {"HOME=/h", "VEXMOOR_CONFIG_DIRX=keep", "VEXMOOR_CONFIG_DIR=/new"}},
      // Set but empty stays set but empty.
      {{.configDir = "", .credentials = "folder"},
       {"HOME=/h", "VEXMOOR_CONFIG_DIRX=keep", "VEXMOOR_CONFIG_DIR=", "VEXMOOR_CREDENTIALS=folder"}},
  };
  for (const auto& c : cases) EXPECT_EQ(withSettings(env, c.s), c.want);
}

// For choosing the folder, an empty value counts as unset, although withSettings passes the two on
// differently.
TEST(Settings, ConfigFolderOfTheSettings) {
  settings none, empty{.configDir = ""}, set{.configDir = "/x/cfg"};
  EXPECT_EQ(configDirOf(none), configDirOf(empty));
  EXPECT_FALSE(scopedConfigOf(none));
  EXPECT_FALSE(scopedConfigOf(empty));
  EXPECT_EQ(configDirOf(set), "/x/cfg");
  EXPECT_TRUE(scopedConfigOf(set));
}

}  // namespace
}  // namespace vxm
