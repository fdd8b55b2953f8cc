// The small texts of the hook command: a turn's last lines, automatic prompts and the last
// answer of a transcript. The command itself runs end to end in tests/integration.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "agents/hook.h"
#include "harness/agent_home.h"
#include "plat/fs.h"
#include "plat/signals.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

TEST(HookTexts, LastLines) {
  const std::string l100a(100, 'a'), l100b(100, 'b'), l100c(100, 'c');
  std::string l500;
  for (int i = 0; i < 500; i++) l500 += static_cast<char>('0' + i % 10);
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 300, ""},
      {"**Done**: see `main.cpp`\n| a | b |", 300, "Done: see main.cpp"},
      {l100a + "\n" + l100b + "\n" + l100c, 300, l100b + " / " + l100c},
      {l500, 300, "\u2026" + l500.substr(201)},
      {"# Title\n> quoted\n- item\n  \n|row|", 300, "Title / quoted / item"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u2026\u00e9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(xdLastLines(c.text, c.max), c.want) << c.text.substr(0, 30);
  EXPECT_EQ(xdLastLines(l100a + "\n" + l100b + "\n" + l100c, 300).size(), 203u);
}

TEST(HookTexts, AutomaticPrompts) {
  for (const char* p : {"<task-notification>x", "  \n<system-reminder>", "<command-name>", "<local-command-stdout>",
                        "<scheduled>", "<<autonomous>>", "<teammate-message>"})
    EXPECT_TRUE(xdPromptAuto(p)) << p;
  for (const char* p : {"fix <command-x>", "", "<other>", "hello"}) EXPECT_FALSE(xdPromptAuto(p)) << p;
}

TEST(HookTexts, TranscriptLastAnswer) {
  auto dir = plat::makeTempDir(plat::tempDir() + "/vxm-hooktexts-");
  ASSERT_TRUE(dir);
  std::string path = *dir + "/t.jsonl";
  std::string pad(300 * 1024, 'p');
  vxmtest::writeFile(path, vxmtest::claudeReplyLine("first answer " + pad, "m", "2026-01-01T00:00:00Z") + "\n" +
                               vxmtest::claudeReplyLine("the answer", "m", "2026-01-01T00:00:01Z") + "\n" +
                               R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "}]}})" + "\n" +
                               R"({"type":"user","message":{"content":"later"}})" + "\n");
  EXPECT_EQ(xdTranscriptLast(path), "the answer");
  // The line cut by the 256 KiB start does not decode and is passed over.
  vxmtest::writeFile(path, vxmtest::claudeReplyLine("only " + pad, "m", "2026-01-01T00:00:00Z") + "\n");
  EXPECT_EQ(xdTranscriptLast(path), "");
  EXPECT_EQ(xdTranscriptLast(""), "");
  EXPECT_EQ(xdTranscriptLast(*dir + "/missing"), "");
  std::filesystem::remove_all(*dir);
}

TEST(HookTexts, RunningTheStatusCommand) {
  plat::ignoreSigpipe();  // as the program does: a command that stops reading is a write error
  auto r = runCmdStdin(2s, "tr a-z A-Z; printf '\\n\\n'", "shout");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "SHOUT");
  EXPECT_FALSE(runCmdStdin(2s, "exit 3", ""));
  // A command that outlives the limit is ended with everything it started.
  auto slow = runCmdStdin(200ms, "sleep 30 & sleep 30", "");
  EXPECT_FALSE(slow);
  // A command that never reads a large input still ends.
  auto deaf = runCmdStdin(2s, "printf ok", std::string(4 << 20, 'x'));
  ASSERT_TRUE(deaf) << deaf.error().text();
  EXPECT_EQ(*deaf, "ok");
}

}  // namespace
}  // namespace vxm
