// One test's world: a fresh temporary folder holding the home, config, data, cache, state,
// runtime and temporary folders, and the environment every program the test starts gets.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "harness/process.h"

namespace vxmtest {

/// The folder holding the built programs: $VXM_TEST_BIN, else the build's bin folder.
std::string binDir();
/// `name` in binDir() ("vxm", "vxm-devservice").
std::string binPath(const std::string& name);

class DevService;

class TestEnv {
 public:
  /// Makes the folders under a new mkdtemp folder in the system's temporary folder (/tmp when
  /// that would lie under /work). The config folder itself is not created: that is the
  /// program's job.
  static base::Result<std::unique_ptr<TestEnv>> create();
  /// Removes the whole folder.
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::string& root() const { return root_; }
  /// $HOME.
  std::string home() const { return root_ + "/home"; }
  /// $VEXMOOR_CONFIG_DIR.
  std::string configDir() const { return root_ + "/config"; }

  /// Sets a variable for the programs started from now on (over the harness's own).
  void set(const std::string& name, const std::string& value);
  /// Leaves a variable out of the environment, the harness's own ones included.
  void unset(const std::string& name);
  /// The environment as NAME=VALUE: PATH, LANG, USER and LOGNAME from ours, HOME, XDG_*,
  /// TMPDIR and VEXMOOR_CONFIG_DIR in the folder, VEXMOOR_RESUME_NET_HOST=localhost, and
  /// whatever `set` added. Nothing else of
  /// ours leaks in (no VEXMOOR_*, VXM_*, DISPLAY).
  std::vector<std::string> env() const;

  /// A command for `program` with this environment, started in home().
  Command command(const std::string& program, std::vector<std::string> args) const;

  /// Runs a program to its end (see `vxmtest::run`).
  RunResult run(const std::string& program, std::vector<std::string> args, std::string_view input = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// Runs the built vxm.
  RunResult vxm(std::vector<std::string> args, std::string_view input = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// Starts a program on pipes, or on a pseudo terminal (TERM=xterm-256color unless set).
  base::Result<std::unique_ptr<Child>> start(const std::string& program, std::vector<std::string> args) const;
  base::Result<std::unique_ptr<Child>> startPty(const std::string& program, std::vector<std::string> args,
                                                int cols = 80, int rows = 24) const;

  /// Starts vxm-devservice with its state folder in root() and points VEXMOOR_URL at it.
  base::Result<std::unique_ptr<DevService>> startDevService();

 private:
  explicit TestEnv(std::string root) : root_(std::move(root)) {}
  std::string root_;
  std::map<std::string, std::string> vars_;
  std::vector<std::string> unset_;
};

}  // namespace vxmtest
