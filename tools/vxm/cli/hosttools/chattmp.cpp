// The chat's temporary folder inside its working folder: spill files of the host tools and
// the temporary files of the desktop chats' commands.
#include "hosttools/hosttools.h"

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

std::string hxChatTmp(const std::string& folder) {
  std::string dir = (folder.ends_with('/') ? folder : folder + "/") + ".vxm-tmp";
  if (plat::makeFolders(dir, 0700)) return {};
  (void)plat::chmodPath(dir, 0700);
  plat::FileInfo fi;
  std::string ignore = dir + "/.gitignore";
  if (plat::statPath(ignore, false, fi).is(plat::errNotFound)) {
    auto fd = plat::openFd(
        ignore, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive | plat::oflags::noFollow, 0600);
    if (fd) plat::writeAll(fd->get(), "# Vexmoor: this chat's commands' temp folder (TMPDIR, TEMP, TMP)\n*\n");
  }
  return dir;
}

}  // namespace vxm
