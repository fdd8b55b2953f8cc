// The world the browser pane's tests run an agent and a browser in, set up once for all of them.
// Private to this folder's tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "harness/test_env.h"
#include "plat/fs.h"

namespace vxm {

// A test's own folders; the agents made in this process read its config folder and ask as a
// tab outside never-ask does; a browser started from this process keeps its scratch in the
// folder's temporary folder, so what a killed one leaves behind goes with the test. What it
// changed in the process is put back when it goes.
class webWorld {
 public:
  webWorld() = default;
  webWorld(const webWorld&) = delete;
  webWorld& operator=(const webWorld&) = delete;
  ~webWorld() { leave(); }

  /// Sets the world up: an empty text, else what failed.
  std::string enter() {
    auto e = vxmtest::TestEnv::create();
    if (!e) return e.error().text();
    env = std::move(*e);
    ::unsetenv("VEXMOOR_NOASK");
    ::setenv("VEXMOOR_CONFIG_DIR", env->configDir().c_str(), 1);
    if (const char* t = ::getenv("TMPDIR")) tmpdir_ = t;
    if (auto made = plat::makeFolders(env->root() + "/tmp", 0700)) return made.text();
    ::setenv("TMPDIR", (env->root() + "/tmp").c_str(), 1);
    entered_ = true;
    return {};
  }
  void leave() {
    if (!entered_) return;
    entered_ = false;
    ::unsetenv("VEXMOOR_NOASK");
    ::unsetenv("VEXMOOR_CONFIG_DIR");
    if (tmpdir_) ::setenv("TMPDIR", tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  std::unique_ptr<vxmtest::TestEnv> env;

 private:
  std::optional<std::string> tmpdir_;
  bool entered_ = false;
};

}  // namespace vxm
