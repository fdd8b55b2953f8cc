#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "core/procs.h"
#include "hxcmd.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

TEST(HxSyncNames, RepositoriesAndAges) {
  EXPECT_TRUE(hxRepoNameOK("dev/proj"));
  EXPECT_FALSE(hxRepoNameOK("a b/c"));
  EXPECT_FALSE(hxRepoNameOK("a/b/c"));
  EXPECT_FALSE(hxRepoNameOK("../x"));
  EXPECT_EQ(hxRepoOf(" http://h/git/Dev/Proj.git/ "), "Dev/Proj");
  EXPECT_EQ(hxRepoOf("proj"), "proj");
  EXPECT_TRUE(hxSameRepo("http://h/git/Dev/Proj.git", "dev/proj"));
  EXPECT_FALSE(hxSameRepo("http://h/git/dev/other.git", "dev/proj"));
  struct tc {
    int64_t s;
    const char* want;
  };
  for (auto c : {tc{59, "59 s"}, tc{60, "1 min"}, tc{3599, "59 min"}, tc{47 * 3600, "47 h"}, tc{3 * 86400, "3 days"}})
    EXPECT_EQ(hxAgo(std::chrono::seconds(c.s)), c.want);
}

class HxSyncDir : public ::testing::Test {
 protected:
  void SetUp() override {
    git = plat::lookPath("git");
    if (git.empty()) GTEST_SKIP() << "no git";
    dir = plat::makeTempDir(plat::tempDir() + "/hxsync-").value_or("");
    ASSERT_FALSE(dir.empty());
    env = envSet(plat::environment(), {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@x", "GIT_COMMITTER_NAME=t",
                                       "GIT_COMMITTER_EMAIL=t@x", "GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir});
    remote = dir + "/dev/proj.git";
    fs::create_directories(dir + "/seed");
    sh("git init -q --bare -b main " + remote);
    ASSERT_FALSE(base::writeFileAtomic(dir + "/seed/a.txt", "a\n"));
    ASSERT_FALSE(base::writeFileAtomic(dir + "/seed/b.txt", "b\n"));
    sh("cd " + dir + "/seed && git init -q -b main && git add -A && git commit -qm one && git push -q " + remote +
       " main");
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  void sh(const std::string& cmd) {
    command c = quietCommand("/bin/sh", {"-c", cmd});
    c.env = env;
    auto r = c.run();
    ASSERT_TRUE(r && *r == 0) << cmd;
  }
  std::string sync(const std::string& folder) {
    auto [line, err] = hxSyncDir(base::Context::background(), git, env, folder, remote, "dev/proj");
    return line;
  }
  std::string git, dir, remote;
  std::vector<std::string> env;
};

TEST_F(HxSyncDir, ClonesPullsAdoptsAndLeavesOthersAlone) {
  std::string work = dir + "/work";
  std::string cloned = sync(work);
  EXPECT_TRUE(cloned.starts_with("project folder: " + work + " is now a checkout of dev/proj at ")) << cloned;
  EXPECT_TRUE(sync(work).starts_with("project folder: up to date with dev/proj at ")) << sync(work);

  sh("cd " + dir + "/seed && echo more > c.txt && git add -A && git commit -qm two && git push -q " + remote + " main");
  std::string pulled = sync(work);
  EXPECT_TRUE(pulled.starts_with("project folder: pulled dev/proj ")) << pulled;
  EXPECT_TRUE(fs::exists(work + "/c.txt"));

  ASSERT_FALSE(base::writeFileAtomic(work + "/a.txt", "changed\n"));
  std::string newer = sync(work);
  EXPECT_NE(newer.find(". NEWER HERE than the project: 1 file(s) changed here and not in the project: a.txt (newest "
                       "changed "),
            std::string::npos)
      << newer;

  // A folder of files that is no git folder is adopted; a missing project file is added.
  std::string loose = dir + "/loose";
  fs::create_directories(loose);
  ASSERT_FALSE(base::writeFileAtomic(loose + "/a.txt", "a\n"));
  std::string adopted = sync(loose);
  EXPECT_TRUE(adopted.starts_with("project folder: adopted " + loose + " as a checkout of dev/proj at ")) << adopted;
  EXPECT_TRUE(adopted.ends_with("; no file in it was changed; the project's 2 files it did not have were added"))
      << adopted;

  // A checkout of something else stays as it is.
  std::string other = dir + "/other";
  fs::create_directories(other);
  sh("cd " + other + " && git init -q && git remote add origin https://x/y/else.git");
  EXPECT_EQ(sync(other),
            "project folder: " + other + " is a checkout of y/else, not of the project dev/proj; left as it is");
}

}  // namespace
}  // namespace vxm
