// The desk state folder.
#include "core/deskstate.h"

#include "core/client.h"
#include "plat/fs.h"

namespace vxm {

std::string deskStateDir(const settings& s) {
  std::string d = plat::getEnv("VEXMOOR_ZEZAZE_DIR");
  if (!d.empty()) return d;
  std::string home = plat::homeDir();
  if (!home.empty()) return home + "/.config/vexmoor/zezaze";
  return configDirOf(s) + "/zezaze";
}

std::string deskStateDir(const client& c) { return deskStateDir(c.settings); }

}  // namespace vxm
