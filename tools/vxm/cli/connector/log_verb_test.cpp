#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "member.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

TEST(AuditTail, OnlyTheNewestLinesAreReadFromTheEnd) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/rc-audit-").value();
  std::string path = dir + "/audit.log";
  EXPECT_TRUE(readAuditTail(path, 200).empty());  // no file
  // Far more than one read back: only whole lines of the tail count.
  std::string text;
  for (int i = 0; i < 20000; i++)
    text += "{\"ts\":" + std::to_string(i) + ",\"detail\":\"" + std::string(40, 'd') + "\"}\n";
  text += "not json\n[1,2]\n\n";
  ASSERT_FALSE(base::writeFileAtomic(path, text, 0600));
  struct {
    int64_t n;
    size_t size;
    int64_t first;  // ts of the first object, -1 for the array
  } cases[] = {{0, 0, 0}, {1, 1, -1}, {3, 2, 19999}, {200, 199, 19802}, {20002, 20001, 0}, {50000, 20001, 0}};
  for (const auto& k : cases) {
    auto got = readAuditTail(path, k.n);
    ASSERT_EQ(got.size(), k.size) << k.n;
    if (got.empty()) continue;
    if (k.first < 0) {
      EXPECT_TRUE(got[0].is_array());
    } else {
      EXPECT_EQ(got[0]["ts"], k.first) << k.n;
    }
  }
  // A last line without its line feed is still a line.
  ASSERT_FALSE(base::writeFileAtomic(path, "{\"ts\":1}\n{\"ts\":2}", 0600));
  auto two = readAuditTail(path, 1);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0]["ts"], 2);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vxm
