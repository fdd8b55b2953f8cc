/*
 * Checks the step log and the environment of chat commands: what hxRedactCmd hides and cuts, which
 * fields hxLogEntryOf writes, how hxLogStep sets a full log aside, and how the variables, PATH and
 * shell arguments are built. Entries and environments are compared whole, so a change in key or
 * variable order fails as well as a change in value. The rotation test writes real files in a
 * temporary folder of its own and removes it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "hxcmd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

TEST(HxLog, CommandsLoseTheirSecretsAndLength) {
  struct tc {
    std::string in, want;
  };
  const tc cases[] = {
      {"gh auth --token abc123 x", "gh auth --token [hidden] x"},
      {"mysql password=hunter2 -h x", "mysql password=[hidden] -h x"},
      {"curl -d '{\\\"api_key\\\": \\\"s3\\\"}'", "curl -d '{\\\"api_key\\\": [hidden]}'"},
      {"export GITHUB_TOKEN=abc123", "export GITHUB_TOKEN=[hidden]"},
      {"X_SECRET='a b' run", "X_SECRET=[hidden]"},
      {"ls -la", "ls -la"},
  };
  for (const auto& c : cases) EXPECT_EQ(hxRedactCmd(c.in), c.want) << c.in;
  // Long commands keep their first 4096 bytes, without a cut character.
  std::string longCmd(10000, 'a'), cutCmd(4095, 'a');
  // The two-byte character takes offsets 4095 and 4096, so a cut at 4096 would split it: its first
  // byte goes too, and 4095 bytes stay before the dots.
  cutCmd.append("\xc3\xa9").append("bc");
  EXPECT_EQ(hxRedactCmd(longCmd), std::string(4096, 'a').append("..."));
  EXPECT_EQ(hxRedactCmd(cutCmd), std::string(4095, 'a').append("..."));
}

TEST(HxLog, EntriesNameWhatRanAndHow) {
  auto at = std::chrono::system_clock::from_time_t(1772357400);  // 2026-03-01T09:30:00Z
  // Both timed_out and declined are set, and the note expected below names only the timeout, which
  // therefore takes precedence.
  auto e = hxLogEntryOf("c1", {{"tool", "run"}, {"command", "echo hi --token x"}},
                        {{"ok", false}, {"exit", 124}, {"ms", 31}, {"timed_out", true}, {"declined", true}}, at);
  EXPECT_EQ(e.dump(),
            fmt::format(R"({{"at":"2026-03-01T09:30:00Z","sid":"c1","tool":"run","cmd":"echo hi --token [hidden]",)"
                        R"("ok":false,"exit":124,"ms":31,"computer":"{}","os":"linux","note":"timed out"}})",
                        hxComputerName()));
  // A result without an exit code yields an entry without that key, not one with a zero or null in
  // it.
  auto f = hxLogEntryOf("c1", {{"tool", "read"}, {"path", "a.txt"}}, {{"ok", false}, {"error", "x"}}, at);
  EXPECT_FALSE(f.contains("exit"));
  EXPECT_FALSE(f.contains("note"));
  EXPECT_EQ(f["cmd"], "read a.txt");
  EXPECT_EQ(hxLogText({{"tool", "batch"}, {"calls", {1, 2, 3}}}), "batch of 3");
  EXPECT_EQ(hxLogText({{"tool", "grep"}, {"pattern", "x"}}), "grep x");
  EXPECT_EQ(hxLogText({{"tool", "list"}}), "list");
}

TEST(HxLog, ThePreviousLogIsKeptOncePastTwoMebibytes) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/hxlog-").value_or("");
  ASSERT_FALSE(dir.empty());
  std::string path = hxLogPath(dir);
  // 2 MiB is 2097152 bytes, so this log is one byte past the limit.
  ASSERT_FALSE(base::writeFileAtomic(path, std::string(2097153, 'o'), 0600));
  hxLogStep(dir, "c1", {{"tool", "run"}, {"command", "true"}}, {{"ok", true}, {"exit", 0}});
  auto now = base::readFile(path);
  ASSERT_TRUE(now);
  // One line here and an unchanged size in the older file show that the full log is moved before
  // the new entry is written.
  EXPECT_EQ(std::count(now->begin(), now->end(), '\n'), 1);
  EXPECT_EQ(base::readFile(dir + "/hx-log.1.jsonl")->size(), 2097153u);
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(path, true, fi));
  EXPECT_EQ(fi.mode & 0777, 0600u);
  // A text that is no UTF-8 is still logged.
  hxLogStep(dir, "c1", {{"tool", "run"}, {"command", "echo \xff"}}, {{"ok", true}});
  std::string two = base::readFile(path).value_or("");
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
  fs::remove_all(dir);
}

TEST(HxEnv, TheHostsOwnSettingsStayOutAndThePathIsMerged) {
  // Path is accepted in this spelling and comes out as PATH; /a/ is dropped as a repeat of /a,
  // while /b/ keeps its slash because it came first.
  std::vector<std::string> in = {
      "HOME=/h", "VEXMOOR_DESK_DIR=/d", "CLAUDE_CONFIG_DIR=/c", "ANTHROPIC_API_KEY=k", "Path=/a:/b/:/a/:/usr/bin",
      "LANG=C"};
  auto env = hxEnvFrom(in, "/h");
  std::vector<std::string> want = {"HOME=/h",
                                   "LANG=C",
                                   "PATH=/a:/b/:/usr/bin:/h/.local/bin:/h/.platformio/penv/bin:/usr/local/bin:/bin",
                                   "PYTHONUNBUFFERED=1",
                                   "TERM=dumb",
                                   "VXM_AGENT_CONTEXT=1",
                                   "PIP_DISABLE_PIP_VERSION_CHECK=1",
                                   "HOMEBREW_NO_ENV_HINTS=1",
                                   "NONINTERACTIVE=1",
                                   "CI=1"};
  EXPECT_EQ(env, want);
  EXPECT_EQ(hxMergePath({"/x:/y"}, " /y/ :/z"), "/x:/y:/z");
  EXPECT_EQ(hxVxmPathFront("linux", "/p", "/b"), "/b");
  // A trailing slash does not make a different folder, so /p and /p/ collapse into one.
  EXPECT_EQ(hxVxmPathFront("windows", "/p", "/p/"), "/p");
  EXPECT_EQ(hxVxmPathFront("windows", "/p", "/b"), "/p;/b");
  EXPECT_EQ(hxVxmPathFront("windows", "", "/b"), "/b");
  auto [v, is] = hxIsPathVar("path=/x", true);
  EXPECT_TRUE(is);
  EXPECT_EQ(v, "/x");
  EXPECT_FALSE(hxIsPathVar("path=/x", false).second);
  EXPECT_FALSE(hxIsPathVar("=x", true).second);
}

TEST(HxEnv, BashRunsTheCommandWhenThereIsOne) {
  auto sh = hxShell("npm test | tail -5");
  // The size must hold before the elements are read, hence an assertion that ends the test.
  ASSERT_EQ(sh.size(), 3u);
  EXPECT_TRUE(sh[0].ends_with("/bash") || sh[0] == "/bin/sh");
  EXPECT_EQ(sh[1], "-c");
  EXPECT_EQ(sh[2], "npm test | tail -5");
}

}  // namespace
}  // namespace vxm
