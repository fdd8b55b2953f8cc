// The trash a deleted session's file goes to.
#include <filesystem>

#include "agents/sessfile.h"
#include "plat/fs.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Where a system's trash is not wanted (tests, a person's own choice), VEXMOOR_TRASH_DIR names
// a folder that takes the file instead, under a new name when its own is taken.
base::Error moveToTrash(const std::string& path) {
  std::string folder = plat::getEnv("VEXMOOR_TRASH_DIR");
  if (folder.empty()) {
    auto [handled, err] = recycleBin(path);
    (void)handled;
    return err;
  }
  if (plat::SysError e = plat::makeFolders(folder, 0700)) return base::errorf("{}: {}", folder, e.text());
  std::string name = fs::path(path).filename().string();
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string target = folder + "/" + name;
  plat::FileInfo fi;
  for (int n = 2; !plat::statPath(target, false, fi); n++) {
    if (n > 10000) return base::errorf("{}: no free name for {}", folder, name);
    target = folder + "/" + stem + " " + std::to_string(n) + ext;
  }
  if (plat::SysError e = plat::renamePath(path, target)) return base::errorf("{}: {}", path, e.text());
  return {};
}

}  // namespace vxm
