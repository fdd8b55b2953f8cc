// A private home for one in-process test: home and data folders in a new temporary folder,
// the variables that would reach the person's own folders cleared, and all of them put back
// afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plat/fs.h"

namespace vxmtest {

class HomeWorld : public ::testing::Test {
 protected:
  /// `prefix` names the temporary folder; `cleared` are unset for the test (HOME and
  /// XDG_DATA_HOME are always saved and then pointed into the folder).
  HomeWorld(std::string prefix, std::vector<const char*> cleared)
      : prefix_(std::move(prefix)), cleared_(std::move(cleared)) {}

  void SetUp() override {
    root = plat::makeTempDir(plat::tempDir() + "/" + prefix_).value_or("");
    ASSERT_FALSE(root.empty());
    std::vector<const char*> names = {"HOME", "XDG_DATA_HOME"};
    names.insert(names.end(), cleared_.begin(), cleared_.end());
    for (const char* v : names) {
      saved_.emplace_back(v, plat::hasEnv(v) ? std::optional<std::string>(plat::getEnv(v)) : std::nullopt);
      plat::unsetEnv(v);
    }
    plat::setEnv("HOME", root + "/home");
    plat::setEnv("XDG_DATA_HOME", root + "/data");
    std::filesystem::create_directories(root + "/home");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) plat::setEnv(k.c_str(), *v);
      else plat::unsetEnv(k.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::string root;

 private:
  std::string prefix_;
  std::vector<const char*> cleared_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vxmtest
