// The judgement of what a push sends, on real repositories: which commits go, which of their
// files stay home and why, and that the git commands the refusal gives really take them out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "git/git.h"
#include "gitrun.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "pushjudge.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// Fake secrets of the published shapes, made at run time so that none sits in the source.
// A token's body is no run of one character, which a placeholder would be.
std::string fakeToken() {
  std::string body;
  for (int i = 0; i < 36; i++) body += "aZ3kQ9mX7pL2"[(i * 7) % 12];
  return std::string("ghp") + "_" + body;
}
std::string fakeKey() {
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(70, 'Q') + "\n-----END OPENSSH PRIVATE KEY-----\n";
}

class PushJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    git = plat::lookPath("git");
    if (git.empty()) GTEST_SKIP() << "git is not installed";
    dir = plat::makeTempDir(plat::tempDir() + "/pushjudge-").value_or("");
    ASSERT_FALSE(dir.empty());
    env = plat::environment();
    for (const char* e : {"GIT_AUTHOR_NAME=T", "GIT_AUTHOR_EMAIL=t@x.test", "GIT_COMMITTER_NAME=T",
                          "GIT_COMMITTER_EMAIL=t@x.test", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"})
      env.emplace_back(e);
    work = dir + "/work";
    ASSERT_FALSE(run({"init", "-q", "-b", "main", work}).err);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  gitOut run(std::vector<std::string> args) { return gitRunIn(base::Context::background(), git, args, env); }
  gitOut in(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", work});
    return run(args);
  }
  // A shell line of the refusal, run in the repository as the person would paste it.
  int paste(const std::string& line) {
    std::string script = "cd '" + work + "' && " + line + " >/dev/null 2>&1";
    auto r = gitRunIn(base::Context::background(), "/bin/sh", {"-c", script}, env);
    return r.err ? 1 : 0;
  }
  void file(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(work + "/" + rel).parent_path());
    std::ofstream(work + "/" + rel) << text;
  }
  std::string commit(const std::string& msg) {
    EXPECT_FALSE(in({"add", "-A"}).err);
    EXPECT_FALSE(in({"commit", "-q", "--allow-empty", "-m", msg}).err);
    return in({"rev-parse", "HEAD"}).out;
  }
  judgement judged;
  pushRange judge(const std::vector<std::string>& known = {}) {
    auto r = judgePushRange(base::Context::background(), judged, git, env, work, "HEAD", known);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : pushRange{};
  }
  static std::vector<std::string> named(const pushRange& r) {
    std::vector<std::string> out;
    for (const auto& k : r.kept) out.push_back(k.commit.substr(0, 7) + " " + k.path);
    return out;
  }
  // The refusal's lines that begin with the text, each as a command to paste.
  static std::vector<std::string> commands(const std::string& refusal) {
    std::vector<std::string> out;
    for (const auto& l : gitSplit(refusal, '\n'))
      if (l.starts_with("    ")) out.push_back(l.substr(4));
    return out;
  }

  std::string git, dir, work;
  std::vector<std::string> env;
};

TEST_F(PushJudge, EveryUnsentCommitIsJudgedAndWhatTheServiceHasIsNot) {
  file("a.txt", "hello\n");
  file(".env", "API=1\n");
  file("deploy_key", fakeKey());
  const std::string first = commit("first");
  file("config.js", "const t = '" + fakeToken() + "';\n");
  const std::string second = commit("second");
  file("config.js", "const t = process.env.T;\n");
  // The same content again under an ordinary name is judged once and named in both.
  file("copy.txt", fakeKey());
  const std::string third = commit("third");

  pushRange whole = judge();
  EXPECT_EQ(whole.commits, (std::vector<std::string>{third, second, first}));
  EXPECT_EQ(named(whole),
            (std::vector<std::string>{third.substr(0, 7) + " copy.txt", second.substr(0, 7) + " config.js",
                                      first.substr(0, 7) + " .env", first.substr(0, 7) + " deploy_key"}));
  EXPECT_TRUE(whole.base.empty()) << "a new history";
  EXPECT_TRUE(whole.redone.contains({second, "config.js"}));
  EXPECT_EQ(whole.keptAtTip, (std::vector<std::string>{".env", "copy.txt", "deploy_key"}));
  for (const auto& k : whole.kept)
    if (k.path == "config.js") EXPECT_EQ(k.why, "holds a GitHub token");

  // Once the service has the first commit, only what came after it is judged; an id the
  // service lists that this repository lacks is passed over.
  const std::string remote = dir + "/srv.git";
  ASSERT_FALSE(run({"init", "-q", "--bare", remote}).err);
  ASSERT_FALSE(in({"push", "-q", remote, first + ":refs/heads/main"}).err);
  auto ls = in({"ls-remote", remote});
  std::vector<std::string> known = lsRemoteIds(ls.out + "\n" + std::string(40, 'a') + "\trefs/heads/gone\n");
  ASSERT_EQ(known.size(), 2u) << ls.out;
  pushRange rest = judge(known);
  EXPECT_EQ(rest.commits, (std::vector<std::string>{third, second}));
  // copy.txt holds the bytes of deploy_key, which the service already has: they are not sent again.
  EXPECT_EQ(named(rest), (std::vector<std::string>{second.substr(0, 7) + " config.js"}));
  EXPECT_EQ(rest.base, first);
  // Everything sent: nothing to judge.
  ASSERT_FALSE(in({"push", "-q", "-f", remote, "HEAD:refs/heads/main"}).err);
  EXPECT_TRUE(judge(lsRemoteIds(in({"ls-remote", remote}).out)).commits.empty());
}

TEST_F(PushJudge, AFileBroughtBackAsTheServiceHasItIsNotSentAgain) {
  file("notes.txt", fakeKey());
  const std::string first = commit("first");
  const std::string remote = dir + "/srv.git";
  ASSERT_FALSE(run({"init", "-q", "--bare", remote}).err);
  ASSERT_FALSE(in({"push", "-q", remote, "HEAD:refs/heads/main"}).err);
  fs::remove(work + "/notes.txt");
  commit("gone");
  file("notes.txt", fakeKey());
  commit("back");
  file("b.txt", "b\n");
  commit("more");
  pushRange r = judge(lsRemoteIds(in({"ls-remote", remote}).out));
  EXPECT_EQ(r.commits.size(), 3u);
  EXPECT_TRUE(r.kept.empty()) << named(r).front();
}

// Each way out the refusal offers works as given: pasted as it stands, the history it leaves
// holds nothing kept, and the folder still holds every file.
TEST_F(PushJudge, TheRefusalsCommandsTakeTheFilesOut) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string way;                // the line of the refusal to paste: "last", "older" or "fold"
    std::vector<std::string> left;  // what the tip then carries
  };
  const std::vector<Case> cases = {
      {"a first commit with a key",
       [&] {
         file("a.txt", "a\n");
         file(".env", "API=1\n");
         commit("first");
       },
       "last",
       {"a.txt"}},
      {"a later commit with a key",
       [&] {
         file("a.txt", "a\n");
         commit("first");
         file("deploy_key", fakeKey());
         file("b.txt", "b\n");
         commit("second");
       },
       "last",
       {"a.txt", "b.txt"}},
      {"an older commit with a key",
       [&] {
         file("a.txt", "a\n");
         commit("first");
         file("deploy_key", fakeKey());
         commit("second");
         file("b.txt", "b\n");
         commit("third");
       },
       "older",
       {"a.txt", "b.txt"}},
      {"a token committed and removed",
       [&] {
         file("a.txt", "a\n");
         commit("first");
         file("config.js", "const t = '" + fakeToken() + "';\n");
         commit("second");
         file("config.js", "const t = process.env.T;\n");
         commit("third");
       },
       "fold",
       {"a.txt", "config.js"}},
      {"a first commit with everything, folded",
       [&] {
         file("a.txt", "a\n");
         file(".env", "API=1\n");
         commit("first");
         file("b.txt", "b\n");
         commit("second");
       },
       "fold",
       {"a.txt", "b.txt"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(work);
    ASSERT_FALSE(run({"init", "-q", "-b", "main", work}).err);
    c.make();
    pushRange r = judge();
    ASSERT_FALSE(r.kept.empty()) << c.name;
    const std::string refusal = pushRefusal(r);
    EXPECT_TRUE(refusal.starts_with("nothing was pushed: ")) << refusal;
    for (const auto& k : r.kept) EXPECT_NE(refusal.find(k.commit.substr(0, 7) + " \""), std::string::npos) << refusal;
    std::vector<std::string> lines = commands(refusal);
    std::string pick;
    for (const auto& l : lines) {
      const bool fold = l.starts_with("git reset -q --soft") || l.starts_with("git update-ref -d HEAD");
      const bool older = l.starts_with("GIT_SEQUENCE_EDITOR=");
      if ((c.way == "fold" && fold) || (c.way == "older" && older) || (c.way == "last" && !fold && !older)) pick = l;
    }
    ASSERT_FALSE(pick.empty()) << c.name << ":\n" << refusal;
    EXPECT_EQ(paste(pick), 0) << c.name << ": " << pick;
    EXPECT_TRUE(judge().kept.empty()) << c.name << ": " << pick << "\n" << refusal;
    EXPECT_EQ(gitSplit(in({"ls-tree", "-r", "--name-only", "HEAD"}).out, '\n'), c.left) << c.name;
    for (const auto& k : r.kept) EXPECT_TRUE(fs::exists(work + "/" + k.path)) << c.name << ": " << k.path;
  }
}

}  // namespace
}  // namespace vxm
