// Test fixture of the file, search and run tools: a real temporary working folder with tools
// that are on and answer every question with `answer`, counting the questions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hosttools/hosttools.h"
#include "plat/fs.h"

namespace vxm::testing {

class ToolFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plat::makeTempDir(plat::tempDir() + "/vxm-hosttools-").value_or("");
    ASSERT_FALSE(dir_.empty());
    // The remote-control folders live in the config folder; keep the tests away from ours.
    std::filesystem::create_directory(dir_ + "/proj");
    auto t = newHostTools(dir_ + "/proj", settings{.configDir = dir_ + "/.config"});
    ASSERT_TRUE(t) << t.error().text();
    tools = std::move(*t);
    tools->enabled = true;
    tools->approve = [this](const std::string& prompt, bool) {
      prompts.push_back(prompt);
      if (onAsk) onAsk();
      return answer;
    };
    root = tools->root;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  hostResult call(hostResult args) { return tools->execute(base::Context::background(), args); }

  void put(const std::string& rel, const std::string& data) {
    std::filesystem::path p = std::filesystem::path(root) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  std::string get(const std::string& rel) {
    std::ifstream f(std::filesystem::path(root) / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& rel) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(root) / rel, ec));
  }
  /// A folder outside the working folder, for links that lead out.
  std::string outside() { return dir_; }

  std::unique_ptr<hostTools> tools;
  std::string root;
  std::string answer = "once";
  std::function<void()> onAsk;
  std::vector<std::string> prompts;

 private:
  std::string dir_;
};

}  // namespace vxm::testing
