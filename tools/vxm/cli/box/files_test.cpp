#include <gtest/gtest.h>

#include "box/box.h"
#include "files.h"

namespace vxm {
namespace {

TEST(BoxFiles, SafeName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"my report (v2).pdf", "my-report--v2-.pdf"},
      {"...", "file"},
      {"", "file"},
      {".bashrc", "bashrc"},
      {"é.txt", "-.txt"},
      {"日本.txt", "--.txt"},
      {"\xff\xfe.txt", "--.txt"},  // each stray byte is one character
      {"\xe6\x97.txt", "--.txt"},  // a cut-off sequence: its bytes count alone
      {"a\nb\tc", "a-b-c"},
      {"ok_name-1.tar.gz", "ok_name-1.tar.gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeName(c.in), c.out) << c.in;
  // A long name keeps its extension. Built in place: g++ 12 warns falsely on `std::string(n, c) + "..."`.
  std::string longName(96, 'a'), cut(76, 'a');
  longName += ".txt";
  cut += ".txt";
  EXPECT_EQ(safeName(longName), cut);
}

TEST(BoxFiles, ParseFileList) {
  auto rows = parseFileList(
      "d 0 1700000000000 /work/out\n"
      "f 12 1700000000001 /work/out/a b.txt\n"
      "f 3 9 /work/x\n"
      "f 3 /work/short\n"      // three parts: skipped
      "f big old /work/bad\n"  // numbers that are not numbers read as 0
      "f 1 2 /work/a\\nb\\\\c\\\\n");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Type, "d");
  EXPECT_EQ(rows[0].MtimeMs, 1700000000000);
  EXPECT_EQ(rows[1].Path, "/work/out/a b.txt");
  EXPECT_EQ(rows[1].Size, 12);
  EXPECT_EQ(rows[2].Path, "/work/x");
  EXPECT_EQ(rows[3].Size, 0);
  EXPECT_EQ(rows[3].MtimeMs, 0);
  EXPECT_EQ(rows[4].Path, "/work/a\nb\\c\\n");
  EXPECT_TRUE(parseFileList("").empty());
  EXPECT_TRUE(parseFileList("only three parts\n").empty());
}

}  // namespace
}  // namespace vxm
