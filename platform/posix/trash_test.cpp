#include "plat/trash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plat/fs.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test runs in a process of its own (the test command runs them one by one), and no
// thread runs yet, so the data folder can be pointed at a temporary one.
TEST(Trash, FilesGoWithTheirRecordAndNamesNeverClash) {
  std::string root = (fs::temp_directory_path() / "trash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  setEnv("XDG_DATA_HOME", root + "/data");
  fs::create_directories(root + "/work/sub dir");
  std::string a = root + "/work/sub dir/n%te.txt";
  for (int i = 0; i < 2; i++) {
    std::ofstream(a) << "v" << i;
    ASSERT_FALSE(moveToTrash(a));
    EXPECT_FALSE(fs::exists(a));
  }
  std::string t = root + "/data/Trash";
  EXPECT_EQ(slurp(t + "/files/n%te.txt"), "v0");
  EXPECT_EQ(slurp(t + "/files/n%te.txt.1"), "v1");
  std::string info = slurp(t + "/info/n%te.txt.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  EXPECT_NE(info.find("/work/sub%20dir/n%25te.txt\nDeletionDate="), std::string::npos) << info;
  EXPECT_TRUE(fs::exists(t + "/info/n%te.txt.1.trashinfo"));
  // A folder goes whole; a missing path leaves no record behind.
  fs::create_directories(root + "/work/d/e");
  EXPECT_FALSE(moveToTrash(root + "/work/d"));
  EXPECT_TRUE(fs::exists(t + "/files/d/e"));
  EXPECT_TRUE(moveToTrash(root + "/work/missing").is(errNotFound));
  EXPECT_FALSE(fs::exists(t + "/info/missing.trashinfo"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace plat
