#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diag.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

TEST(DeskLog, TokensAndSecretsAreMasked) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {"authorization=bearer   xyz", "authorization=bearer   ***"},
      {"GET /x?token=abc&next=1", "GET /x?token=***&next=1"},
      {"token=abc,def", "token=***,def"},
      {R"({"key":"s3cr3t","n":1})", R"({"key":"***","n":1})"},
      {"monkey=banana", "monkey=***"},
      {"Password: hunter2 ok", "Password: *** ok"},
      {"got sk-abcdefgh1234 back", "got *** back"},
      {"got sk-abc back", "got sk-abc back"},
      {"xsk-abcdefgh1234", "xsk-abcdefgh1234"},
      {"word-sk-abcdefgh12345678 x", "word-*** x"},
      {"id=run-vxa_0123456789", "id=run-***"},
      {"refresh vxr_0123456789abcdef and vxa_0123456789", "refresh *** and ***"},
      {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIx.sig tail", "jwt *** tail"},
      {"cookie vxm_web=vxs_1", "cookie ***"},
      {"nothing to see", "nothing to see"},
      {"keeper 12: the keeper started", "keeper 12: the keeper started"},
  };
  for (const auto& c : cases) EXPECT_EQ(deskLogMaskLine(c.line), c.want) << c.line;
}

TEST(DeskLog, TheTailIsTheLastLinesOfTheLastMebibyte) {
  auto dir = plat::makeTempDir(plat::tempDir() + "/desklog-").value_or("");
  ASSERT_FALSE(dir.empty());
  std::string big = dir + "/big.log";
  {
    std::ofstream f(big, std::ios::binary);
    for (int i = 0; i < 3 * 1024 * 1024 / 100; i++) f << std::string(95, 'x') << i << "\r\n";
    f << "last line\r\n\n";
  }
  auto lines = deskLogTail(big, 5000);
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_LE(lines->size(), 1048576u / 97);
  EXPECT_EQ(lines->back(), "last line");
  EXPECT_EQ(lines->front().size(), lines->at(1).size()) << "the cut first line is dropped";
  auto two = deskLogTail(big, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(1), "last line");

  std::string empty = dir + "/empty.log";
  std::ofstream(empty).close();
  auto none = deskLogTail(empty, 80);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::vector<std::string>{""});
  EXPECT_FALSE(deskLogTail(dir + "/missing.log", 80));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vxm
