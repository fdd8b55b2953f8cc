// Finding a conversation inside a WSL distribution: the sign-in folder it lies in, its work
// folder, the folder a tab asks for winning over an earlier match, and a distribution that
// holds both a program and a work folder.
#include <gtest/gtest.h>

#include "agents/wsl.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "internal.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using vxmtest::writeFile;

// The tests find conversations and programs in two fake distributions, Deb and Arch, which are
// plain local folders under VEXMOOR_WSL_ROOT. SetUp swaps wslHomesSource for a fixed list with
// Arch first, so a result from Deb shows that something beat list order. Each test then writes
// transcripts or programs into those folders and checks the distribution and the paths a lookup
// returns.
class WslLocate : public vxmtest::HomeWorld {
 protected:
  WslLocate() : HomeWorld("vxm-wsllocate-", {"VEXMOOR_WSL_ROOT", "VEXMOOR_NO_WSL"}) {}
  void SetUp() override {
    HomeWorld::SetUp();
    plat::setEnv("VEXMOOR_WSL_ROOT", root + "/wsl");
    deb = vxmtest::wslDistro(root + "/wsl", "Deb");
    arch = vxmtest::wslDistro(root + "/wsl", "Arch");
    // The source is shared by the whole process, so the old one is kept here before the swap, and
    // TearDown puts it back for later tests.
    saved = wslHomesSource;
    wslHomesSource = [] {
      return std::vector<wslHome>{{"Arch", R"(\\wsl.localhost\Arch\home\me)", "/home/me"},
                                  {"Deb", R"(\\wsl.localhost\Deb\home\me)", "/home/me"}};
    };
  }
  void TearDown() override {
    wslHomesSource = saved;
    HomeWorld::TearDown();
  }
  // A Claude transcript in a config folder (a local path) of a distribution.
  static std::string transcript(const std::string& cfg, const std::string& sid, const std::string& cwd) {
    // Each transcript lies in the same project folder, -x, which says nothing of the work folder,
    // so the cwd a test expects has to come from the line inside the file.
    std::string path = cfg + "/projects/-x/" + sid + ".jsonl";
    writeFile(path, vxmtest::claudeUserLine("mend the fence", cwd, "2026-01-02T10:00:00Z") + "\n");
    return path;
  }
  std::string deb, arch;
  std::function<std::vector<wslHome>()> saved;
};

TEST_F(WslLocate, TheWantedSignInWinsAndOnlyExtraSignInsAreNamed) {
  std::string inArch = transcript(arch + "/.claude", "S1", "/home/me/yard");
  std::string inWork = transcript(deb + "/.claude-accounts/work", "S1", "/home/me/shed");
  transcript(deb + "/.claude-accounts/play", "S2", "/home/me/park");

  struct row {
    std::string sid, wanted;
    sessionPlace want;
  };
  // S1 lies in both distributions. With nothing wanted, Arch answers and cfg stays empty, because
  // .claude is the default folder. Wanting the work sign-in picks Deb instead, and wanting one
  // that holds nothing falls back to Arch. S2 lies only in an extra sign-in, so its cfg is named
  // unasked. An unknown or empty id finds nothing.
  const row rows[] = {
      {"S1", "", {true, "Arch", "", "/home/me/yard", inArch}},
      {"S1",
       "/home/me/.claude-accounts/work",
       {true, "Deb", "/home/me/.claude-accounts/work", "/home/me/shed", inWork}},
      {"S1", "/home/me/.claude-accounts/gone", {true, "Arch", "", "/home/me/yard", inArch}},
      {"S2",
       "",
       {true, "Deb", "/home/me/.claude-accounts/play", "/home/me/park",
        deb + "/.claude-accounts/play/projects/-x/S2.jsonl"}},
      {"S3", "", {}},
      {"", "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sid + " " + r.wanted);
    sessionPlace got = wslLocate(r.sid, r.wanted);
    EXPECT_EQ(got.found, r.want.found);
    EXPECT_EQ(got.distro, r.want.distro);
    EXPECT_EQ(got.cfg, r.want.cfg);
    EXPECT_EQ(got.cwd, r.want.cwd);
    EXPECT_EQ(got.transcript, r.want.transcript);
  }
}

TEST_F(WslLocate, ASessionOfTheDefaultFoldersNamesNoSignIn) {
  const std::string kCodexID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  std::string claude = transcript(deb + "/.claude", "C1", "/home/me/app");
  std::string codex = vxmtest::codexRollout(deb, kCodexID, "/home/me/tool", "sharpen the saw");
  sessionPlace c = wslLocateSession("claude", "C1");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.distro, "Deb");
  EXPECT_EQ(c.cfg, "");
  EXPECT_EQ(c.cwd, "/home/me/app");
  EXPECT_EQ(c.transcript, claude);
  sessionPlace x = wslLocateSession("codex", kCodexID);
  EXPECT_TRUE(x.found);
  EXPECT_EQ(x.distro, "Deb");
  EXPECT_EQ(x.cwd, "/home/me/tool");
  EXPECT_EQ(x.transcript, codex);
  // An id counts only for the agent that owns it: the Codex id is not found for grok, nor the
  // Claude id for codex.
  EXPECT_FALSE(wslLocateSession("grok", kCodexID).found);
  EXPECT_FALSE(wslLocateSession("codex", "C1").found);
}

TEST_F(WslLocate, AWorkFolderBelongsToTheDistributionThatHasItAndTheProgram) {
  vxmtest::fakeProgram(arch + "/.local/bin", "codex", "exit 0");
  vxmtest::fakeProgram(deb + "/.local/bin", "codex", "exit 0");
  // Both distributions have codex but only Deb gets this folder, so Arch must be passed over
  // although it is listed first.
  std::filesystem::create_directories(deb + "/src");
  wslInstall in = wslFindWith("codex", "/home/me/src");
  EXPECT_EQ(in.distro, "Deb");
  // The path is the one seen inside the distribution, not the local folder behind it.
  EXPECT_EQ(in.path, "/home/me/.local/bin/codex");
  // Each of these lacks one condition: the folder exists nowhere, the program is not installed, or
  // the folder is not an absolute path.
  EXPECT_FALSE(wslFindWith("codex", "/home/me/nowhere").found());
  EXPECT_FALSE(wslFindWith("claude", "/home/me/src").found());
  EXPECT_FALSE(wslFindWith("codex", "src").found());
}

}  // namespace
}  // namespace vxm
