// Linked into every test program. What a test runs in its own process, and whatever it starts
// with that process's environment (a browser, a sound server, GL), keeps its files under a home
// and a runtime folder of this program's own, removed as it ends: never in the home or the
// temporary folder of the person who runs the suite. A test that needs other folders sets them.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class ownHome {
 public:
  ownHome() {
    // Only the person's own home is replaced. A home someone chose (a test that starts this
    // program again as its helper, in a test folder) stays, and so does no home at all: such a
    // helper may well be killed, and would leave its folder behind.
    const char* given = std::getenv("HOME");
    if (!given || std::string(given) != accountHome()) return;
    const char* t = std::getenv("TMPDIR");
    std::string folder = std::string(t && *t ? t : "/tmp") + "/vxm-home-XXXXXX";
    // Without a folder of its own the program runs with the home it was given.
    if (!::mkdtemp(folder.data())) return;
    folder_ = folder;
    owner_ = ::getpid();
    const std::string home = folder_ + "/home", run = folder_ + "/run";
    if (::mkdir(home.c_str(), 0700) != 0 || ::mkdir(run.c_str(), 0700) != 0) return;
    ::setenv("HOME", home.c_str(), 1);
    for (const char* n : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) ::unsetenv(n);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  ~ownHome() {
    // A death test's child ends through here too: the folder is its parent's to remove.
    if (folder_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  ownHome(const ownHome&) = delete;
  ownHome& operator=(const ownHome&) = delete;

 private:
  static std::string accountHome() {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_dir) return {};
    return found->pw_dir;
  }

  std::string folder_;
  pid_t owner_ = 0;
};

const ownHome home;

}  // namespace
