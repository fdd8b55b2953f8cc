#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "base/files.h"
#include "base/io.h"
#include "base/tar.h"
#include "base/text.h"
#include "moves/agentmove.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// A private key block as a key file holds one; put together here so no key sits in the source.
std::string fakeKey() {
  std::string key = "-----BEGIN OPENSSH ";
  key += "PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n-----END OPENSSH ";
  key += "PRIVATE KEY-----\n";
  return key;
}

// A scratch home and xd folder, so placements and "lifted.json" stay inside the test's folder.
class AgentMove : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept first: the tear-down puts them back even when the folder below cannot be made.
    oldHome = plat::getEnv("HOME");
    oldXd = plat::getEnv("VEXMOOR_XD_DIR");
    root = plat::makeTempDir(plat::tempDir() + "/agentmove-").value();
    fs::create_directories(root + "/home");
    plat::setEnv("HOME", root + "/home");
    plat::setEnv("VEXMOOR_XD_DIR", root + "/xd");
  }
  void TearDown() override {
    plat::setEnv("HOME", oldHome);
    if (oldXd.empty()) plat::unsetEnv("VEXMOOR_XD_DIR");
    else plat::setEnv("VEXMOOR_XD_DIR", oldXd);
    fs::remove_all(root);
  }
  std::string git(const std::string& dir, const std::vector<std::string>& args) {
    auto r = xdGit(dir, args);
    EXPECT_FALSE(r.err) << r.err.text();
    return r.out;
  }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void sized(const std::string& path, int64_t n) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, static_cast<uintmax_t>(n));
  }
  std::string read(const std::string& path) { return base::readFile(path).value_or("<missing>"); }
  // A repository with two commits.
  std::string repo(const std::string& name) {
    std::string dir = root + "/" + name;
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    put(dir + "/edited.txt", "one\n");
    git(dir, {"add", "edited.txt"});
    git(dir, {"commit", "-q", "-m", "first"});
    put(dir + "/second.txt", "two\n");
    git(dir, {"add", "second.txt"});
    git(dir, {"commit", "-q", "-m", "second"});
    return dir;
  }
  xdLiftInfo facts(const std::string& dir, const std::string& sid) {
    xdLiftInfo f;
    f.Provider = "claude";
    f.Sid = sid;
    f.Cwd = dir;
    EXPECT_FALSE(xdRepoInfo(f));
    return f;
  }

  std::string root, oldHome, oldXd;
};

TEST(AgentMoveText, HumanBytes) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 KB"},         {1, "1 KB"},           {1048575, "1024 KB"},
               {1048576, "1.0 MB"}, {52428800, "50.0 MB"}, {1073741824, "1.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(xdHumanBytes(c.n), c.want) << c.n;
}

TEST(AgentMoveText, OriginsBranchesAndFacts) {
  EXPECT_EQ(xdOriginClean("https://tok:x-oauth@github.com/me/r.git"), "https://github.com/me/r.git");
  EXPECT_EQ(xdOriginClean("https://ghp_token@github.com/me/r.git"), "https://github.com/me/r.git");
  EXPECT_EQ(xdOriginClean("ssh://git:pw@host/r.git"), "ssh://git@host/r.git");
  EXPECT_EQ(xdOriginClean("ssh://git@host/r.git"), "ssh://git@host/r.git");
  EXPECT_EQ(xdOriginClean("git@github.com:me/r.git"), "git@github.com:me/r.git");
  for (const char* ok : {"https://github.com/me/r.git", "ssh://git@host/r", "git@github.com:me/r.git",
                         "https://[::1]/r.git", "ssh://git@[2001:db8::1]/r", "git@[::1]:r.git", "git@h:a::b"})
    EXPECT_TRUE(xdOriginOK(ok)) << ok;
  for (const char* bad : {"ext::sh -c x", "https::x", "fd::17", "::x", "file:///etc", "/etc", "-u@h:x", "http://h/r",
                          "--upload-pack=x@h:p", "https://", "a/b@h:c"})
    EXPECT_FALSE(xdOriginOK(bad)) << bad;
  for (const char* ok : {"main", "feature/x", "v1.2"}) EXPECT_TRUE(xdBranchOK(ok)) << ok;
  for (const char* bad : {"-x", "", "a..b", "a b", ".hidden", "x.lock", "a/", "a//b", "@", "x@{1}", "a\\b", "HEAD"})
    EXPECT_FALSE(xdBranchOK(bad)) << bad;

  const std::string hex(40, 'a');
  struct {
    std::string sid, head, branch;
    bool ok;
  } cases[] = {{"abc-123_x.y", hex, "main", true},
               {"../x", hex, "", false},
               {"a/b", "", "", false},
               {"a\\b", "", "", false},
               {"", "", "", false},
               {"s", "--upload-pack=x", "", false},
               {"s", std::string(40, 'A'), "", false},
               {"s", hex, "-x", false},
               {"s", std::string(64, '0'), "", true}};
  for (const auto& c : cases) {
    xdLiftInfo f{.Provider = "claude", .Sid = c.sid, .Head = c.head, .Branch = c.branch};
    EXPECT_EQ(!xdCheckFacts(f), c.ok) << c.sid << " " << c.head << " " << c.branch;
  }
}

TEST(AgentMoveText, FactsParse) {
  auto f = xdLiftInfo::parse(nlohmann::json::parse(
      R"({"provider":"claude","sid":"s","cwd":"/w","root":"/w","running":true,"not_moved":["a"],"extra":1})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Root, "/w");
  EXPECT_TRUE(f->Running);
  EXPECT_EQ(f->json().dump(),
            R"({"provider":"claude","sid":"s","cwd":"/w","root":"/w","running":true,"not_moved":["a"]})");
  for (const char* bad : {R"({"sid":1})", R"({"running":"yes"})", R"({"not_moved":[1]})", R"([])"})
    EXPECT_FALSE(xdLiftInfo::parse(nlohmann::json::parse(bad))) << bad;
}

TEST(AgentMoveText, RewriteCwd) {
  struct {
    std::string in, want;
  } cases[] = {
      {R"({"cwd":"/old/proj","x":1})", R"({"cwd":"/new/p","x":1})"},
      {R"({"cwd": "/old/proj"})", R"({"cwd": "/new/p"})"},
      {R"({"cwd":"/old/proj/sub"})", R"({"cwd":"/new/p/sub"})"},
      {R"({"cwd":"/old/project2"})", R"({"cwd":"/old/project2"})"},
      {R"({"path":"/old/proj"})", R"({"path":"/old/proj"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(xdRewriteCwd(c.in, "/old/proj", "/new/p"), c.want) << c.in;
  EXPECT_EQ(xdRewriteCwd(R"({"cwd":"C:\\Users\\me\\proj\\sub"})", "C:\\Users\\me\\proj", "/home/me/proj"),
            R"({"cwd":"/home/me/proj\\sub"})");
  EXPECT_EQ(xdRewriteCwd(R"({"cwd":"/a&b"})", "/a&b", "/c"), R"({"cwd":"/c"})");
  EXPECT_EQ(xdRewriteCwd(R"({"cwd":"/a\u0026b"})", "/a&b", "/c"), R"({"cwd":"/c"})");
  EXPECT_EQ(xdRewriteCwd("same", "", "/x"), "same");
}

TEST_F(AgentMove, SnapshotLeavesTheRepositoryAlone) {
  std::string r = repo("R");
  put(r + "/edited.txt", "changed\n");
  put(r + "/notes.txt", "notes\n");
  put(r + "/a[1].txt", "bracket\n");
  put(r + "/a1.txt", "plain\n");
  put(r + "/.env", "TOKEN=1\n");
  put(r + "/sub/.env.local", "TOKEN=2\n");
  put(r + "/keys/id_ed25519", "k\n");
  put(r + "/home/.ssh/config", "k\n");
  sized(r + "/exact.bin", kXdUntrackedFileMax);
  sized(r + "/big.bin", kXdUntrackedFileMax + 1);
  std::string statusBefore = git(r, {"status", "--porcelain"}), headBefore = git(r, {"rev-parse", "HEAD"});
  std::string indexBefore = read(r + "/.git/index");

  auto f = facts(r, "sess-1");
  EXPECT_EQ(f.Root, r);
  EXPECT_EQ(f.Rel, ".");
  EXPECT_EQ(f.Head, headBefore);
  EXPECT_EQ(f.Branch, "main");
  EXPECT_EQ(f.First, git(r, {"rev-list", "--max-parents=0", "HEAD"}));
  ASSERT_EQ(f.NotMoved.size(), 2u);
  EXPECT_EQ(f.NotMoved[0], "untracked files too big to move stayed here: big.bin (over 50.0 MB)");
  EXPECT_TRUE(f.NotMoved[1].starts_with("untracked files that may not leave this computer stayed here: .env ("))
      << f.NotMoved[1];
  EXPECT_EQ(git(r, {"rev-parse", "refs/vexmoor/xd/sess-1"}), f.Snap);
  EXPECT_EQ(git(r, {"rev-parse", f.Snap + "^"}), headBefore);
  std::string files = git(r, {"ls-tree", "-r", "--name-only", f.Snap});
  for (const char* in : {"edited.txt", "notes.txt", "a[1].txt", "a1.txt", "exact.bin", "second.txt"})
    EXPECT_NE(files.find(in), std::string::npos) << in;
  for (const char* out : {".env", "big.bin", "id_ed25519", ".ssh"})
    EXPECT_EQ(files.find(out), std::string::npos) << out;
  EXPECT_EQ(git(r, {"show", f.Snap + ":edited.txt"}), "changed");

  EXPECT_EQ(read(r + "/.git/index"), indexBefore);
  EXPECT_EQ(git(r, {"status", "--porcelain"}), statusBefore);
  EXPECT_EQ(git(r, {"rev-parse", "HEAD"}), headBefore);
}

TEST_F(AgentMove, ThousandsOfUntrackedFilesAllTravel) {
  std::string r = repo("many");
  // More names than one git run is given, across folders, with secrets among them.
  const int n = 4500;
  for (int i = 0; i < n; i++) put(r + "/d" + std::to_string(i % 7) + "/f[" + std::to_string(i) + "].txt", "x");
  put(r + "/d3/.env", "TOKEN=1\n");
  put(r + "/d5/k.pem", fakeKey());
  auto snap = xdSnapshot(r, "m1", false);
  ASSERT_TRUE(snap) << snap.error().text();
  std::string files = git(r, {"ls-tree", "-r", "--name-only", snap->tree});
  EXPECT_EQ(xdOutLines(files).size(), static_cast<size_t>(n + 2));  // and the two committed files
  EXPECT_EQ(files.find(".env"), std::string::npos);
  EXPECT_EQ(files.find("k.pem"), std::string::npos);
  EXPECT_NE(files.find("d5/f[4499].txt"), std::string::npos);
}

TEST_F(AgentMove, TrackedChangesTravelAndUntrackedSecretsStayNamed) {
  std::string r = repo("kept");
  put(r + "/.env", "MODE=one\n");
  git(r, {"add", ".env"});
  git(r, {"commit", "-q", "-m", "env"});
  put(r + "/.env", "MODE=two\n");
  put(r + "/keys/deploy", fakeKey());
  put(r + "/keys/deploy.pub", "ssh-ed25519 AAAA deploy\n");
  auto snap = xdSnapshot(r, "k1", false);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(git(r, {"show", snap->tree + ":.env"}), "MODE=two");
  std::string files = git(r, {"ls-tree", "-r", "--name-only", snap->tree});
  EXPECT_EQ(files.find("keys/deploy\n"), std::string::npos) << files;
  EXPECT_NE(files.find("keys/deploy.pub"), std::string::npos) << files;
  ASSERT_EQ(snap->kept.size(), 1u);
  EXPECT_TRUE(snap->kept[0].starts_with("keys/deploy (")) << snap->kept[0];
  auto f = facts(r, "k2");
  ASSERT_EQ(f.NotMoved.size(), 1u);
  EXPECT_TRUE(f.NotMoved[0].starts_with("untracked files that may not leave this computer stayed here: keys/deploy ("))
      << f.NotMoved[0];
}

TEST_F(AgentMove, SnapshotOfAFreshRepositoryAndASubfolder) {
  std::string r = root + "/fresh";
  fs::create_directories(r + "/sub");
  git(r, {"init", "-q"});
  put(r + "/sub/a.txt", "a\n");
  auto f = facts(r + "/sub", "s2");
  EXPECT_EQ(f.Rel, "sub");
  EXPECT_TRUE(f.Head.empty());
  EXPECT_TRUE(f.First.empty());
  EXPECT_EQ(git(r, {"rev-list", "--count", f.Snap}), "1");
  EXPECT_FALSE(fs::exists(r + "/.git/index"));

  xdLiftInfo none{.Provider = "claude", .Sid = "s3", .Cwd = root};
  EXPECT_FALSE(xdRepoInfo(none));
  EXPECT_TRUE(none.Root.empty());
}

TEST_F(AgentMove, UntrackedPlanByGroups) {
  std::string r = repo("plan");
  for (int i = 0; i < 4; i++) sized(r + "/large/f" + std::to_string(i), kXdUntrackedFileMax);
  for (int i = 0; i < 2; i++) sized(r + "/small/f" + std::to_string(i), kXdUntrackedFileMax);
  sized(r + "/tiny.txt", 10);
  put(r + "/large/.env", std::string(1000, 'x'));
  auto plan = xdUntrackedPlan(r, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->files, (std::vector<std::string>{"tiny.txt", "small/f0", "small/f1"}));
  EXPECT_EQ(plan->refused, (std::vector<std::string>{"large/ (200.0 MB in 4 files)"}));

  std::string many = repo("many");
  for (int i = 0; i < 11; i++) sized(many + "/b" + std::to_string(i) + ".bin", kXdUntrackedFileMax + 1);
  auto f = facts(many, "m");
  ASSERT_EQ(f.NotMoved.size(), 1u);
  EXPECT_TRUE(base::hasSuffix(f.NotMoved[0], "(over 50.0 MB) and 3 more")) << f.NotMoved[0];
}

TEST_F(AgentMove, OriginLosesItsPasswordAndTheBundleLeavesOutWhatOriginHas) {
  std::string up = repo("upstream");
  std::string r = root + "/clone";
  git(root, {"clone", "-q", up, r});
  git(r, {"remote", "set-url", "origin", "https://me:secret@example.invalid/r.git"});
  put(r + "/new.txt", "n\n");
  auto f = facts(r, "b1");
  EXPECT_EQ(f.Origin, "https://example.invalid/r.git");
  auto b = xdBundle(f, root);
  ASSERT_TRUE(b) << b.error().text();
  std::string listed = git(r, {"bundle", "list-heads", *b});
  EXPECT_NE(listed.find("refs/vexmoor/xd/b1"), std::string::npos);
  std::string fresh = root + "/fresh";
  fs::create_directories(fresh);
  git(fresh, {"init", "-q"});
  EXPECT_TRUE(xdGit(fresh, {"bundle", "verify", "-q", *b}).err);  // it needs origin's commits
}

TEST_F(AgentMove, RunnerReportsFailuresAndTheLimit) {
  auto bad = runCmdTimeout(std::chrono::seconds(60), root, {}, "git", {"rev-parse", "--verify", "nothing", "x"});
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(base::hasPrefix(bad.err.text(), "git rev-parse --verify nothing: exit status")) << bad.err.text();
  auto env = runCmdTimeout(std::chrono::seconds(60), root, {"VXM_T=42"}, "sh", {"-c", "echo \"  $VXM_T  \""});
  EXPECT_FALSE(env.err);
  EXPECT_EQ(env.out, "42");
  auto slow = runCmdTimeout(std::chrono::seconds(1), root, {}, "sh", {"-c", "sleep 100 & sleep 100"});
  ASSERT_TRUE(slow.err);
  EXPECT_NE(slow.err.text().find("killed at the limit"), std::string::npos) << slow.err.text();
}

// Sends R's session as a lift would and places it here.
class AgentPlace : public AgentMove {
 protected:
  // The bundle is made in `from`, the source's repository, whatever `Root` the facts name.
  base::Result<xdPlaced> liftTo(const xdLiftInfo& f, const std::string& from) {
    xdLiftInfo src = f;
    src.Root = from;
    auto b = xdBundle(src, root);
    if (!b) return std::unexpected(b.error());
    return xdPlaceRepo(f, *b);
  }
};

TEST_F(AgentPlace, NoCopyHereMakesOneUnderVexmoorLifted) {
  std::string r = repo("R");
  put(r + "/edited.txt", "changed\n");
  put(r + "/notes.txt", "notes\n");
  auto f = facts(r, "p1");
  f.Root = "/elsewhere/R";  // the source's path means nothing here
  auto placed = liftTo(f, r);
  ASSERT_TRUE(placed) << placed.error().text();
  std::string dest = root + "/home/Vexmoor Lifted/R";
  EXPECT_EQ(placed->dir, dest);
  ASSERT_FALSE(placed->notes.empty());
  EXPECT_EQ(placed->notes[0], "no copy of this repository was here; made " + dest);
  EXPECT_EQ(git(dest, {"rev-parse", "HEAD"}), f.Head);
  EXPECT_EQ(git(dest, {"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(git(dest, {"status", "--porcelain"}), "M edited.txt\n?? notes.txt");
}

TEST_F(AgentPlace, BackToTheFolderItLeftAndCheckoutsWithWork) {
  std::string r = repo("R");
  put(r + "/edited.txt", "changed\n");
  auto f = facts(r, "p2abcdefgh");
  xdLiftedSave(f.Sid, r, f.Tree, "beta", 1);
  // Unchanged since it left: the same folder, with the files the other device changed.
  xdLiftInfo back = f;
  put(r + "/edited.txt", "changed there\n");
  auto snap = facts(r, f.Sid);
  put(r + "/edited.txt", "changed\n");
  back.Snap = snap.Snap;
  back.Tree = snap.Tree;
  auto placed = liftTo(back, r);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->dir, r);
  EXPECT_EQ(read(r + "/edited.txt"), "changed there\n");

  // A person's own edit since: a side worktree, the edit kept.
  put(r + "/second.txt", "mine\n");
  auto side = liftTo(back, r);
  ASSERT_TRUE(side) << side.error().text();
  EXPECT_EQ(side->dir, r + "-xd-p2abcdef");
  EXPECT_EQ(read(r + "/second.txt"), "mine\n");
  EXPECT_EQ(read(side->dir + "/edited.txt"), "changed there\n");
  ASSERT_EQ(side->notes.size(), 2u);  // and the branch is the first folder's
  EXPECT_EQ(side->notes[0],
            r + " has other changes, so the session's tree is in a new worktree: " + r + "-xd-p2abcdef");
}

TEST_F(AgentPlace, BranchesAheadOrElsewhereDetach) {
  std::string src = repo("src");
  std::string here = root + "/here";
  git(root, {"clone", "-q", src, here});
  git(here, {"checkout", "-q", "--detach"});
  std::string base = git(here, {"rev-parse", "HEAD"});
  put(src + "/third.txt", "3\n");
  git(src, {"add", "third.txt"});
  git(src, {"commit", "-q", "-m", "third"});
  auto f = facts(src, "br1");
  f.Root = here;

  // Behind: the branch moves forward.
  git(here, {"update-ref", "refs/heads/main", base});
  git(here, {"checkout", "-q", "main"});
  auto fwd = liftTo(f, src);
  ASSERT_TRUE(fwd) << fwd.error().text();
  EXPECT_EQ(fwd->dir, here);
  EXPECT_EQ(git(here, {"rev-parse", "main"}), f.Head);
  EXPECT_EQ(git(here, {"symbolic-ref", "--short", "HEAD"}), "main");

  // Ahead: detached at the session's head, the branch untouched.
  git(here, {"commit", "-q", "--allow-empty", "-m", "mine"});
  std::string mine = git(here, {"rev-parse", "main"});
  git(here, {"checkout", "-q", "--detach", base});
  f = facts(src, "br2");
  f.Root = here;
  auto ahead = liftTo(f, src);
  ASSERT_TRUE(ahead) << ahead.error().text();
  EXPECT_EQ(git(here, {"rev-parse", "main"}), mine);
  EXPECT_EQ(git(here, {"rev-parse", "HEAD"}), f.Head);
  ASSERT_FALSE(ahead->notes.empty());
  EXPECT_EQ(ahead->notes.back(),
            "branch main here has commits the session's does not; the session is on a detached "
            "HEAD at " +
                f.Head.substr(0, 12));
}

TEST_F(AgentPlace, AnotherRepositoryAtThePathIsPassedOver) {
  std::string src = repo("src");
  std::string other = root + "/other";
  fs::create_directories(other);
  git(other, {"init", "-q"});
  put(other + "/a.txt", "another history\n");
  git(other, {"add", "a.txt"});
  git(other, {"commit", "-q", "-m", "elsewhere"});
  auto f = facts(src, "o1");
  f.Root = other;
  auto placed = liftTo(f, src);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->dir, root + "/home/Vexmoor Lifted/other");
}

TEST_F(AgentPlace, BundlesThatCannotLandChangeNothingHere) {
  std::string up = repo("up");
  std::string here = root + "/here", src = root + "/src";
  git(root, {"clone", "-q", up, here});
  git(root, {"clone", "-q", up, src});
  // The source is a commit past its origin; the bundle leaves out what origin has.
  put(up + "/third.txt", "3\n");
  git(up, {"add", "third.txt"});
  git(up, {"commit", "-q", "-m", "third"});
  git(src, {"pull", "-q", "--ff-only"});
  put(src + "/fourth.txt", "4\n");
  git(src, {"add", "fourth.txt"});
  git(src, {"commit", "-q", "-m", "fourth"});
  put(src + "/edited.txt", "changed\n");
  std::string headHere = git(here, {"rev-parse", "HEAD"});
  auto untouched = [&] {
    EXPECT_EQ(git(here, {"rev-parse", "HEAD"}), headHere);
    EXPECT_EQ(git(here, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(here, {"for-each-ref", "refs/vexmoor/"}), "");
  };

  // Refs other than the session's, or another snapshot: refused before a place is chosen.
  auto f = facts(src, "v1");
  f.Root = here;
  std::string extra = root + "/extra.bundle";
  git(src, {"bundle", "create", "-q", extra, "refs/vexmoor/xd/v1", "main"});
  auto got = xdPlaceRepo(f, extra);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the move's bundle carries other refs than the session's");
  xdLiftInfo other = f;
  other.Snap = f.Head;
  got = liftTo(other, src);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the move's bundle does not carry the session's snapshot");
  EXPECT_FALSE(fs::exists(root + "/home/Vexmoor Lifted"));
  untouched();

  // The copy here lacks the commit the bundle builds on, and its origin (a local folder) is
  // not a transport a move may fetch from.
  got = liftTo(f, src);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::hasPrefix(got.error().text(),
                              "this copy of the repository lacks commits the move needs, and fetching origin failed: "))
      << got.error().text();
  untouched();

  // No copy at all and no origin to fetch: the repository made for it goes again, each time.
  f.Root = "/elsewhere/src";
  f.Origin.clear();
  for (int i = 0; i < 2; i++) {
    got = liftTo(f, src);
    ASSERT_FALSE(got);
    std::string made = root + "/home/Vexmoor Lifted/src";
    EXPECT_TRUE(base::hasPrefix(got.error().text(), "this copy of the repository (" + made + ") lacks commits"))
        << got.error().text();
    EXPECT_FALSE(fs::exists(made));
  }
  EXPECT_TRUE(fs::is_empty(root + "/home/Vexmoor Lifted"));
}

class AgentState : public AgentMove {
 protected:
  std::string archive(const std::vector<std::pair<base::TarEntry, std::string>>& entries) {
    std::string path = root + "/state.tar";
    auto fd = plat::openFd(path, plat::oflags::write | plat::oflags::create | plat::oflags::truncate);
    base::FdWriter w(fd->get());
    base::TarWriter tw(w, false);
    for (const auto& [e, bytes] : entries) {
      EXPECT_FALSE(tw.add(e));
      if (e.type == base::TarType::file) EXPECT_FALSE(tw.data(bytes));
    }
    EXPECT_FALSE(tw.close());
    return path;
  }
  static base::TarEntry file(const std::string& name, size_t size) {
    return {.name = name, .type = base::TarType::file, .size = static_cast<int64_t>(size), .mode = 0600, .mtime = 1000};
  }
};

TEST_F(AgentState, ClaudeFilesTravelAndInstallUnderTheNewFolder) {
  std::string src = root + "/claude-src", key = "-old-proj";
  put(src + "/projects/" + key + "/abc.jsonl", "{\"cwd\":\"/old/proj\",\"n\":1}\n");
  put(src + "/projects/" + key + "/abc/subagents/agent-1.jsonl", "{\"cwd\":\"/old/proj/sub\"}\n");
  put(src + "/todos/abc-agent1.json", "[]");
  put(src + "/todos/abc-agent2.json", "[1]");
  put(src + "/todos/other-agent.json", "[]");
  auto files = xdStateFiles("claude", src, "abc", "/old/proj");
  ASSERT_TRUE(files) << files.error().text();
  std::vector<std::string> rels;
  for (const auto& f : *files) rels.push_back(f.rel);
  EXPECT_EQ(rels,
            (std::vector<std::string>{"projects/-old-proj/abc.jsonl", "projects/-old-proj/abc/subagents/agent-1.jsonl",
                                      "todos/abc-agent1.json", "todos/abc-agent2.json"}));
  std::string tar = root + "/state.tar";
  {
    auto fd = plat::openFd(tar, plat::oflags::write | plat::oflags::create | plat::oflags::truncate);
    base::FdWriter w(fd->get());
    ASSERT_FALSE(xdWriteStateTar(w, *files));
  }
  xdLiftInfo info{.Provider = "claude", .Sid = "abc", .Cwd = "/old/proj", .Root = "/old/proj"};
  std::string dst = root + "/claude-dst";
  auto got = xdInstallState(info, tar, dst, "/new/p", "/new/p");
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_TRUE(got.notes.empty());
  EXPECT_EQ(read(dst + "/projects/-new-p/abc.jsonl"), "{\"cwd\":\"/new/p\",\"n\":1}\n");
  EXPECT_EQ(read(dst + "/projects/-new-p/abc/subagents/agent-1.jsonl"), "{\"cwd\":\"/new/p/sub\"}\n");
  EXPECT_EQ(read(dst + "/todos/abc-agent2.json"), "[1]");
  EXPECT_EQ(fs::status(dst + "/todos/abc-agent2.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Again: nothing written, no note. Grown: overwritten. Otherwise different: kept aside.
  auto again = xdInstallState(info, tar, dst, "/new/p", "/new/p");
  EXPECT_FALSE(again.err);
  EXPECT_TRUE(again.notes.empty());
  put(dst + "/projects/-new-p/abc.jsonl", "{\"cwd\":\"/new/p\"");
  EXPECT_TRUE(xdInstallState(info, tar, dst, "/new/p", "/new/p").notes.empty());
  put(dst + "/projects/-new-p/abc.jsonl", "something else\n");
  auto kept = xdInstallState(info, tar, dst, "/new/p", "/new/p");
  ASSERT_EQ(kept.notes.size(), 1u);
  EXPECT_TRUE(base::hasPrefix(kept.notes[0], "a different abc.jsonl was already here; kept as abc.jsonl.before-xd-"));
  EXPECT_EQ(read(dst + "/projects/-new-p/abc.jsonl"), "{\"cwd\":\"/new/p\",\"n\":1}\n");

  EXPECT_FALSE(xdStateFiles("claude", src, "nope", "/old/proj"));
  EXPECT_EQ(xdStateFiles("gemini", src, "abc", "/x").error().text(), "a gemini session cannot be moved this way");
}

TEST_F(AgentState, BadEntriesStayInside) {
  std::string dst = root + "/dst", outside = root + "/outside";
  fs::create_directories(outside);
  fs::create_directories(dst);
  fs::create_symlink(outside, dst + "/inner-link");
  base::TarEntry link{.name = "projects/k/l", .type = base::TarType::symlink, .link = "/etc/passwd"};
  auto tar = archive({{file("../x", 1), "x"},
                      {file("/abs", 1), "x"},
                      {file("a/../../b", 1), "x"},
                      {link, ""},
                      {file("inner-link/escaped", 1), "x"},
                      {file("dup.json", 5), "first"},
                      {file("dup.json", 6), "second"},
                      {file("ok.txt", 2), "ok"}});
  xdLiftInfo info{.Provider = "codex", .Sid = "s", .Cwd = "/w"};
  auto got = xdInstallState(info, tar, dst, "", "/w");
  EXPECT_TRUE(got.err);  // the entry through a link outside fails, and nothing lands there
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root + "/x"));
  EXPECT_FALSE(fs::exists(root + "/b"));
  EXPECT_FALSE(fs::exists(dst + "/projects/k/l"));

  auto rest = archive({{file("dup.json", 5), "first"}, {file("dup.json", 6), "second"}, {file("ok.txt", 2), "ok"}});
  auto again = xdInstallState(info, rest, dst, "", "/w");
  EXPECT_FALSE(again.err) << again.err.text();
  EXPECT_EQ(read(dst + "/dup.json"), "first");
  EXPECT_EQ(read(dst + "/ok.txt"), "ok");
}

TEST_F(AgentState, AFolderOrLinkWhereAFileArrivesStopsTheInstall) {
  std::string outside = root + "/outside.txt";
  put(outside, "theirs");
  auto tar = archive({{file("first.txt", 1), "1"}, {file("todos/s.json", 2), "{}"}, {file("last.txt", 1), "9"}});
  xdLiftInfo info{.Provider = "codex", .Sid = "s", .Cwd = "/w"};
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"folder", [&](const std::string& at) { put(at + "/inside.txt", "mine"); }},
      {"link", [&](const std::string& at) { fs::create_symlink(outside, at); }},
  };
  for (const auto& c : cases) {
    std::string dst = root + "/dst-" + c.what;
    fs::create_directories(dst + "/todos");
    c.make(dst + "/todos/s.json");
    auto got = xdInstallState(info, tar, dst, "", "/w");
    ASSERT_TRUE(got.err) << c.what;
    EXPECT_EQ(got.err.text(), "todos/s.json here is not a file") << c.what;
    EXPECT_EQ(read(dst + "/first.txt"), "1") << c.what;  // what came before stays
    EXPECT_FALSE(fs::exists(dst + "/last.txt")) << c.what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dst + "/todos")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"s.json"}) << c.what;  // nothing renamed aside
  }
  EXPECT_EQ(read(root + "/dst-folder/todos/s.json/inside.txt"), "mine");
  EXPECT_EQ(fs::read_symlink(root + "/dst-link/todos/s.json"), outside);
  EXPECT_EQ(read(outside), "theirs");
}

TEST_F(AgentState, FollowedLinks) {
  std::string dst = root + "/dst", real = root + "/real-projects";
  fs::create_directories(dst);
  fs::create_directories(real);
  fs::create_symlink(real, dst + "/projects");
  auto tar = archive({{file("projects/-w/s.jsonl", 2), "{}"}});
  xdLiftInfo info{.Provider = "claude", .Sid = "s", .Cwd = "/w"};
  auto got = xdInstallState(info, tar, dst, "", "/w2");
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(read(real + "/-w2/s.jsonl"), "{}");

  std::string dst2 = root + "/dst2";
  fs::create_directories(dst2);
  put(root + "/a-file", "x");
  fs::create_symlink(root + "/a-file", dst2 + "/projects");
  auto bad = xdInstallState(info, tar, dst2, "", "/w2");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.text(), dst2 + "/projects is a link to something that is not a folder");
  EXPECT_EQ(read(root + "/a-file"), "x");
}

TEST_F(AgentState, LiftedJSON) {
  EXPECT_TRUE(xdLiftedLoad().empty());
  fs::create_directories(root + "/xd");
  put(root + "/xd/lifted.json", "{broken");
  EXPECT_TRUE(xdLiftedLoad().empty());
  xdLiftedSave("s1", "/a", "t1", "beta", 10);
  xdLiftedSave("s1", "/b", "t2", "gamma", 20);
  xdLiftedSave("s2", "/c", "t3", "", 30);
  auto all = xdLiftedLoad();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["s1"].Path, "/b");
  EXPECT_EQ(all["s1"].To, "gamma");
  EXPECT_EQ(all["s2"].At, 30);
  EXPECT_EQ(read(root + "/xd/lifted.json").substr(0, 11), "{\n  \"s1\": {");
}

}  // namespace
}  // namespace vxm
