#include <gtest/gtest.h>

#include "hxcmd.h"

namespace vxm {
namespace {

using W = std::vector<hxWords>;

TEST(HxSplit, PosixSplitOpensShellTextsAndSubstitutions) {
  struct tc {
    const char* in;
    W want;
  };
  const tc cases[] = {
      {"bash -lc 'cd x && make'", {{"bash", "-lc", "cd x && make"}, {"cd", "x"}, {"make"}}},
      {"echo \"$(rm -rf x)\"", {{"echo", "$(rm -rf x)"}, {"rm", "-rf", "x"}}},
      {"a; b | c && d", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"echo \"\" x", {{"echo", "", "x"}}},
      {"ls > out.txt", {{"ls", "out.txt"}}},
      {"a\\\nb c", {{"ab", "c"}}},
      {"echo $(date) x", {{"echo"}, {"date"}, {"x"}}},
      {"{ a; }", {{"a"}}},
      {"x{y} z", {{"x{y}", "z"}}},
      {"echo 'unclosed", {{"echo", "unclosed"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hxSplitCommands(c.in, 0), c.want) << c.in;
}

TEST(HxSplit, NestingStopsBelowDepthThree) {
  // Four shells deep: the innermost text stays one word of the third level.
  std::string cmd = "sh -c \"sh -c 'sh -c \\\"sh -c deep x\\\" y' z\" w";
  auto got = hxSplitCommands(cmd, 0);
  bool sawDeepWord = false, sawDeepCmd = false;
  for (const auto& w : got) {
    for (const auto& x : w)
      if (x == "sh -c deep x") sawDeepWord = true;
    if (!w.empty() && w[0] == "deep") sawDeepCmd = true;
  }
  EXPECT_TRUE(sawDeepWord);
  EXPECT_FALSE(sawDeepCmd);
}

TEST(HxSplit, WindowsSplitDropsQuotesAndKeepsSemicolons) {
  EXPECT_EQ(hxSplitWin("dir \"C:\\a b\" & echo x;y || z"), (W{{"dir", "C:\\a", "b"}, {"echo", "x;y"}, {"z"}}));
}

TEST(HxSplit, WrappersAreStripped) {
  struct tc {
    hxWords in, want;
  };
  const tc cases[] = {
      {{"timeout", "30", "python3", "-m", "http.server"}, {"python3", "-m", "http.server"}},
      {{"FOO=1", "env", "-i", "BAR=2", "nohup", "node", "s.js"}, {"node", "s.js"}},
      {{"sudo", "-E", "/usr/bin/apt", "install"}, {"/usr/bin/apt", "install"}},
      {{"timeout", "-s", "KILL", "5"}, {"5"}},
      {{"A=1"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hxStripWrappers(c.in), c.want) << c.in[0];
}

TEST(HxWrongOS, RefusesOtherSystemsCommandsAndPaths) {
  struct tc {
    const char* cmd;
    const char* system;
    const char* want;
  };
  const tc cases[] = {
      {"powershell -c Get-Item x", "linux", "`powershell` is a Windows command and this computer is not Windows."},
      {"sudo winget install x", "linux", "`winget` is a Windows command and this computer is not Windows."},
      {"cmd.exe /c dir", "linux", "`cmd.exe` is a Windows command and this computer is not Windows."},
      {"type C:\\Users\\a\\x.txt", "linux",
       "`C:\\Users\\a\\x.txt` is a Windows path and this computer is not Windows."},
      {"cat \"C:\\x\"", "linux", "`\"C:\\x\"` is a Windows path and this computer is not Windows."},
      {"git add C:\\x", "linux", ""},
      {"echo C:\\x", "linux", ""},
      {"ls -la && make", "linux", ""},
      {"brew install jq", "windows", "`brew` is a Mac command and this computer runs Windows."},
      {"sudo brew install jq", "windows", ""},
      {"type \"/Users/ann/x.txt\"", "windows", "`/Users/ann/x.txt` is a Mac path and this computer runs Windows."},
      {"type /users/ann", "windows", ""},
      {"C:\\Tools\\brew.exe x", "windows", ""},
      {"C:\\Tools\\brew x", "windows", "`C:\\Tools\\brew` is a Mac command and this computer runs Windows."},
  };
  for (const auto& c : cases) EXPECT_EQ(hxWrongOS(c.cmd, c.system), c.want) << c.cmd;
}

TEST(HxWhere, GroupChatsNameNoHostAndNamesLoseTheirSuffixes) {
  EXPECT_EQ(hxWhereFor("gc-1"),
            "This chat's commands run on the asking person's own Linux computer (call it their Linux computer, never "
            "by its host name).");
  std::string own = hxWhereFor("c1");
  EXPECT_TRUE(own.starts_with("This chat's commands run on ")) << own;
  EXPECT_NE(own.find("(a Linux computer)"), std::string::npos);
  EXPECT_NE(own.find(R"({"tool":"devices","op":"run","device":"NAME","command":"..."})"), std::string::npos);
  EXPECT_EQ(hxComputerNameOf("studio.local"), "studio");
  EXPECT_EQ(hxComputerNameOf("box.lan.local"), "box");
  EXPECT_EQ(hxComputerNameOf("box.local.lan"), "box.local");
}

TEST(HxRedact, HidesKeysAssignmentsAndCredentialNames) {
  struct tc {
    const char* in;
    const char* want;
  };
  const tc cases[] = {
      {"", ""},
      {"export GITHUB_TOKEN=abc123 more", "export GITHUB_TOKEN=[hidden]"},
      {"a\nGITHUB_TOKEN=abc123\nb", "a\nGITHUB_TOKEN=[hidden]\nb"},
      {"  DB_PASSWORD=hunter2", "  DB_PASSWORD=[hidden]"},
      {"DB_PASSWORD: x", "[credential name hidden]: [hidden]"},
      {"MY_PAT=x", "MY_PAT=[hidden]"},
      {"the token is fine", "the token is fine"},
      {"cat deploy-token.txt", "cat [credential name hidden]"},
      {"cat ~/.ssh/id_rsa", "cat ~/.ssh/[credential name hidden]"},
      {"source .env", "source [credential name hidden]"},
      {"ls credentials", "ls credentials"},
      {"cp a.pem b.key", "cp [credential name hidden] [credential name hidden]"},
      {"read my.token,api-key.txt", "read [credential name hidden],[credential name hidden]"},
      {"x -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- y", "x [private key hidden] y"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nabc", "[private key hidden]"},
      {"a\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----\nb",
       "a\n[private key hidden]\nb"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF", "[private key hidden]"},
      {"GITHUB_TOKEN=[hidden]", "GITHUB_TOKEN=[hidden]"},
      {"cat [credential name hidden]", "cat [credential name hidden]"},
  };
  for (const auto& c : cases) EXPECT_EQ(hxRedact(c.in), c.want) << c.in;
  EXPECT_TRUE(hxCredWord("token"));
  EXPECT_FALSE(hxCredWord("id_rsa"));
  EXPECT_TRUE(hxCredWord("[x"));
  EXPECT_TRUE(hxCredWord("--api-key"));
}

}  // namespace
}  // namespace vxm
