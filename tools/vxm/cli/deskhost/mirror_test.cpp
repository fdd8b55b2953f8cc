#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "deskhost/host.h"
#include "plat/fs.h"

namespace vxm {
namespace {

// A tool's output in a transcript carries the escapes it sent its own terminal; the mirror
// passes none of them to the app's, whatever byte they begin with.
TEST(MirrorText, KeepsLineBreaksAndTabsAndNoOtherControl) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/mirror-").value_or("");
  ASSERT_FALSE(dir.empty());
  struct {
    std::string text, want;
  } cases[] = {
      {"copy \x1b]52;c;ZXZpbA==\x07"
       "done",
       "copy ]52;c;ZXZpbA==done"},
      {"a\tb\nc\r\nd", "a\tb\r\nc\r\nd"},
      {"bell\x07 back\x08 del\x7f", "bell back del"},
      {"c1 \xc2\x9b"
       "31m and \xc2\x9d"
       "0;t\xc2\x9c",
       "c1 31m and 0;t"},
      {"keeps \xc3\xa9 and \xe2\x80\xa6", "keeps \xc3\xa9 and \xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/t.jsonl";
    nlohmann::json line = {{"type", "assistant"},
                           {"timestamp", "2026-12-16T10:00:00.000Z"},
                           {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", c.text}}}}}}};
    ASSERT_FALSE(base::writeFileAtomic(path, line.dump() + "\n"));
    std::string shown = mirrorText("claude", path);
    const std::string clear = "\x1b[0m\x1b[2J\x1b[3J\x1b[H";
    ASSERT_EQ(shown.rfind(clear, 0), 0u) << c.text;
    EXPECT_EQ(shown.substr(clear.size()), c.want + "\r\n\r\n") << c.text;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vxm
