// The keep-awake hold with stand-ins for systemd-inhibit: one that holds, one that refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plat/awake.h"

namespace plat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vexmoor-awake-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           std::to_string(currentPid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // A systemd-inhibit that records its arguments and then runs `body`.
  void fake(const std::string& body) {
    const fs::path p = dir / "systemd-inhibit";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> '" << (dir / "args").string() << "'\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string args() {
    std::ifstream f(dir / "args");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path dir;
};

TEST_F(KeepAwakeTest, AHoldingInhibitorIsGrantedAndLetGo) {
  // The stand-in runs the command it is given, as the real one does.
  fake("shift 4\nexec \"$@\"");
  KeepAwake k;
  ASSERT_TRUE(keepAwakeBegin(k, dir.string()));
  EXPECT_TRUE(keepAwakeHeld(k));
  EXPECT_EQ(args(), "--what=idle:sleep --who=vexmoor --why=keep-awake (CAF) --mode=block cat\n");
  const int pid = k.child.pid;
  EXPECT_TRUE(pidRunning(pid));
  keepAwakeEnd(k);
  EXPECT_FALSE(keepAwakeHeld(k));
  EXPECT_FALSE(pidRunning(pid));
  keepAwakeEnd(k);  // twice is harmless
}

TEST_F(KeepAwakeTest, ARefusalOrNoInhibitorLeavesNothingHeld) {
  struct Case {
    const char* body;
  } cases[] = {{"exit 1"}, {"sleep 0.05; exit 1"}};
  for (const Case& c : cases) {
    fake(c.body);
    KeepAwake k;
    EXPECT_FALSE(keepAwakeBegin(k, dir.string())) << c.body;
    EXPECT_FALSE(keepAwakeHeld(k));
  }
  fs::remove(dir / "systemd-inhibit");
  KeepAwake k;
  EXPECT_FALSE(keepAwakeBegin(k, dir.string()));
}

}  // namespace
}  // namespace plat
