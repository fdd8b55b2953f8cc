// Linked into every test program. What a test runs in its own process, and whatever it starts
// with that process's environment (a browser, a sound server, GL), keeps its files under a home
// and a runtime folder of this program's own, removed as it ends: never in the home or the
// temporary folder of the person who runs the suite. A test that needs other folders sets them.
#include <filesystem>
#include <string>
#include <system_error>

#include "plat/fs.h"
#include "plat/proc.h"

namespace {

class ownHome {
 public:
  ownHome() {
    // Only the person's own home is replaced. A home someone chose (a test that starts this
    // program again as its helper, in a test folder) stays, and so does no home at all: such a
    // helper may well be killed, and would leave its folder behind.
    if (!plat::hasEnv("HOME") || plat::getEnv("HOME") != plat::accountHome()) return;
    // Without a folder of its own the program runs with the home it was given.
    auto made = plat::makeTempDir(plat::tempDir() + "/vxm-home-");
    if (!made) return;
    folder_ = *made;
    owner_ = plat::currentPid();
    const std::string home = folder_ + "/home", run = folder_ + "/run";
    if (plat::makeFolders(home, 0700) || plat::makeFolders(run, 0700)) return;
    plat::setEnv("HOME", home);
    for (const char* n : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) plat::unsetEnv(n);
    // GL's shader cache goes by this, else by the password database's home, never by HOME.
    plat::setEnv("XDG_CACHE_HOME", home + "/.cache");
    plat::setEnv("XDG_RUNTIME_DIR", run);
  }
  ~ownHome() {
    // A death test's child ends through here too: the folder is its parent's to remove.
    if (folder_.empty() || plat::currentPid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  ownHome(const ownHome&) = delete;
  ownHome& operator=(const ownHome&) = delete;

 private:
  std::string folder_;
  int owner_ = 0;
};

const ownHome home;

}  // namespace
