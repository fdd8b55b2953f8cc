// The pure readings and writings of the git commands: the environment entries and their
// numbering, the helper command line, repository names and "vxm:" addresses, the saved-commit
// summary, the bring target, ignore rules, sizes, git's errors as sentences, the relay's request
// check, and the folder walk's limits on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/io.h"
#include "core/client.h"
#include "git/account.h"
#include "git/git.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

gitAcct acct() { return gitAcct{"http://svc", "https://git.example/git", "own", "Own Er", "own@example.test", 1}; }

TEST(GitEnv, NumbersAfterTheLastCountAndGivesOnlyItsNineEntries) {
  struct Case {
    std::vector<std::string> env;
    int from;
  } cases[] = {
      {{}, 0},
      {{"GIT_CONFIG_COUNT=3"}, 3},
      {{"GIT_CONFIG_COUNT=1", "PATH=/bin", "GIT_CONFIG_COUNT=2"}, 2},
      {{"GIT_CONFIG_COUNT=x2"}, 0},
      {{"GIT_CONFIG_COUNT="}, 0},
      {{"GIT_CONFIG_COUNT=-4"}, 0},
  };
  for (const auto& c : cases) {
    auto got = gitEnvFor("H", c.env, acct());
    ASSERT_EQ(got.size(), 9u);
    const std::string n = std::to_string(c.from), n1 = std::to_string(c.from + 1), n3 = std::to_string(c.from + 3);
    EXPECT_EQ(got[0], "GIT_CONFIG_KEY_" + n + "=credential.https://git.example/git.helper");
    EXPECT_EQ(got[1], "GIT_CONFIG_VALUE_" + n + "=");
    EXPECT_EQ(got[3], "GIT_CONFIG_VALUE_" + n1 + "=H");
    EXPECT_EQ(got[6], "GIT_CONFIG_KEY_" + n3 + "=url.https://git.example/git/own/.insteadOf");
    EXPECT_EQ(got[7], "GIT_CONFIG_VALUE_" + n3 + "=vxm:own/");
    EXPECT_EQ(got[8], "GIT_CONFIG_COUNT=" + std::to_string(c.from + 4));
  }
}

TEST(GitEnv, HelperLineQuotesWhatNeedsItAndTurnsBackslashes) {
  EXPECT_EQ(gitHelperFor("http://127.0.0.1:5", "/usr/bin/vxm", "/home/a/.config/vexmoor"),
            "!VEXMOOR_URL=http://127.0.0.1:5 /usr/bin/vxm --config-dir /home/a/.config/vexmoor git-credential");
  EXPECT_EQ(gitHelperFor("http://x/a b", "C:\\Program Files\\vxm.exe", "C:\\it's"),
            "!VEXMOOR_URL='http://x/a b' 'C:/Program Files/vxm.exe' --config-dir 'C:/it'\\''s' git-credential");
}

TEST(GitEnv, BaseMustBeHttpOrHttpsWithAHost) {
  EXPECT_EQ(gitBaseOf("https://git.example/git///").value_or("-"), "https://git.example/git");
  EXPECT_EQ(gitBaseOf("http://h").value_or("-"), "http://h");
  for (const char* bad : {"", "ssh://git.example/git", "git.example/git", "https://", "HTTPS://h", "file:///x",
                          "https:///git", "http:////h/git", "https://@/git", "https://:443/git", "https://u@:1/git"})
    EXPECT_FALSE(gitBaseOf(bad)) << bad;
}

TEST(GitEnv, KeptAccountCountsOnlyForTheSameServiceWithBaseAndUser) {
  auto dir = plat::makeTempDir(plat::tempDir() + "/gitacct-").value_or("");
  ASSERT_FALSE(dir.empty());
  auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  c->settings.configDir = dir;
  c->server = "http://svc";
  struct Case {
    std::string file;
    bool kept;
  } cases[] = {
      {R"({"server":"http://svc","base":"https://g/git","user":"u","name":"n","email":"e","at":7})", true},
      {R"({"server":"http://other","base":"https://g/git","user":"u"})", false},
      {R"({"server":"http://svc","base":"https://g/git","user":""})", false},
      {R"({"server":"http://svc","base":"ssh://g/git","user":"u"})", false},
      {R"({"server":"http://svc","base":"https://g/git/","user":"u","at":7})", true},
      {R"(not json)", false},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(base::writeFileAtomic(gitAcctPath(*c), k.file, 0600));
    auto a = gitAccountKept(*c);
    EXPECT_EQ(a.has_value(), k.kept) << k.file;
    if (a) EXPECT_EQ(a->At, 7);
  }
  fs::remove_all(dir);
}

TEST(GitEnv, ShimsAreWrittenOnceAndPinTheLogin) {
  auto dir = plat::makeTempDir(plat::tempDir() + "/gitshim-").value_or("");
  ASSERT_FALSE(dir.empty());
  auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  c->settings.configDir = dir + "/my cfg";
  c->server = "http://127.0.0.1:9";
  deskWriteShim(*c);
  const std::string vxmShim = dir + "/my cfg/bin/vxm", projShim = dir + "/my cfg/bin/project";
  auto text = base::readFile(vxmShim);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("VEXMOOR_URL=http://127.0.0.1:9; export VEXMOOR_URL; exec "), std::string::npos) << *text;
  EXPECT_NE(text->find("--config-dir '" + dir + "/my cfg' \"$@\""), std::string::npos) << *text;
  EXPECT_NE(base::readFile(projShim).value_or("").find(" project \"$@\""), std::string::npos);
  EXPECT_EQ(fs::status(vxmShim).permissions() & fs::perms::all, fs::perms::owner_all);
  auto before = fs::last_write_time(vxmShim);
  fs::last_write_time(vxmShim, before - std::chrono::hours(1));
  deskWriteShim(*c);
  EXPECT_EQ(fs::last_write_time(vxmShim), before - std::chrono::hours(1)) << "an unchanged shim is not rewritten";
  fs::remove_all(dir);
}

TEST(GitCmd, RepoSlugsAndVxmAddresses) {
  EXPECT_EQ(gitRepoSlug("My Project!"), "My-Project");
  EXPECT_EQ(gitRepoSlug("..."), "");
  EXPECT_EQ(gitRepoSlug("--a  b--"), "a-b");
  EXPECT_EQ(gitRepoSlug(std::string(80, 'x')), std::string(60, 'x'));
  EXPECT_EQ(gitRepoSlug("ünï"), "n");
  const gitAcct a = acct();
  EXPECT_EQ(gitExpandVxm("vxm:tools", a), "https://git.example/git/own/tools");
  EXPECT_EQ(gitExpandVxm("vxm:own/tools", a), "https://git.example/git/own/tools");
  EXPECT_EQ(gitExpandVxm("vxm:other/tools", a), "https://git.example/git/own/other/tools");
  EXPECT_EQ(gitExpandVxm("vxm://host/x", a), "vxm://host/x");
  EXPECT_EQ(gitExpandVxm("https://elsewhere/x.git", a), "https://elsewhere/x.git");
}

TEST(GitCmd, SaveArgsTellASaveFromAPlainPush) {
  auto dir = plat::makeTempDir(plat::tempDir() + "/gitargs-").value_or("");
  ASSERT_FALSE(dir.empty());
  fs::create_directories(dir + "/origin");
  fs::create_directories(dir + "/main");
  EXPECT_TRUE(gitSaveArgs({}));
  EXPECT_TRUE(gitSaveArgs({"-m", "fix it", dir + "/origin"}));
  EXPECT_TRUE(gitSaveArgs({"--repo=x", "--into", "a/b"}));
  EXPECT_FALSE(gitSaveArgs({dir + "/origin", dir + "/main"})) << "two folders are one too many";
  EXPECT_FALSE(gitSaveArgs({"origin", "main"}));
  EXPECT_FALSE(gitSaveArgs({"--force"}));
  EXPECT_FALSE(gitSaveArgs({"-m"}));
  fs::remove_all(dir);
}

TEST(GitCmd, SummaryShowsSixtyChangedLinesThenCountsTheRest) {
  std::string diff = "--- /dev/null\n+++ b/big.txt\n@@ -0,0 +1,100 @@\n";
  for (int i = 0; i < 100; i++) diff += "+line " + std::to_string(i) + "\n";
  diff += "Binary files /dev/null and b/pic.png differ\n";
  std::vector<std::vector<std::string>> asked;
  auto git = [&](const std::vector<std::string>& a) -> std::string {
    asked.push_back(a);
    if (a[0] == "log") return "abc1234 Own Er";
    if (std::find(a.begin(), a.end(), "--numstat") != a.end())
      return std::string("100\t0\tbig.txt\0-\t-\tpic.png\0", 26) + std::string("3\t1\tlate.txt\0", 13);
    return diff;
  };
  std::string s = gitSavedChanges(git, true);
  // Only the files the first sixty lines lie in, and the binary ones, are read as patches.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(asked[2].end() - 3, asked[2].end()),
            (std::vector<std::string>{"--", "big.txt", "pic.png"}));
  EXPECT_TRUE(
      s.starts_with("Commit abc1234 Own Er: 3 files changed, 103 insertions(+), 1 deletion(-)\nbig.txt -0,0 "
                    "+1,100\n"))
      << s;
  EXPECT_NE(s.find("  +line 59\n"), std::string::npos);
  EXPECT_EQ(s.find("+line 60"), std::string::npos);
  EXPECT_NE(s.find("Binary files /dev/null and b/pic.png differ\n"), std::string::npos);
  EXPECT_NE(s.find("  (44 more changed lines; git show abc1234)\n"), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with("Every change above is in this commit; when you say what was sent, name each one.\n"));
  EXPECT_EQ(gitSavedChanges(git, false), "Nothing new to commit; the last commit is abc1234 Own Er.\n");
}

TEST(Bring, TargetPattern) {
  struct Case {
    const char* t;
    bool ok;
  } cases[] = {
      {"owner1/site", true},
      {"owner1/site/docs  ", true},
      {"owner1/site/ docs", false},
      {"owner1/site/x/y", false},
      {"owner1/site/a..b", true},
      {".x/site", false},
      {"o/-p", false},
      {"o", false},
      {"o/p/", false},
      {"_o/p.q/My docs", true},
      {"o/p\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bringTargetOK(c.t), c.ok) << c.t;
}

TEST(Bring, GitErrorsAsSentencesAndFirstLines) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"remote: permission denied", "no write: you can read o/p but not write it (ask its owner for write)"},
      {"error: 403 while accessing", "no write: you can read o/p but not write it (ask its owner for write)"},
      {"fatal: repository 'x' not found", "no project o/p on your Vexmoor git"},
      {"fatal: unable to access 'https://h/': Could not resolve host\nmore",
       "could not reach Vexmoor git: fatal: unable to access 'https://h/': Could not resolve host"},
      {"  weird failure\nsecond", "git: weird failure"},
      // The service's port or the project's name in git's quotes is no verdict.
      {"remote: repository not found\nfatal: repository 'http://127.0.0.1:40393/bob/none.git/' not found",
       "no project o/p on your Vexmoor git"},
      {"fatal: repository 'http://h/bob/denied-403.git/' not found", "no project o/p on your Vexmoor git"},
      {"fatal: unable to access 'http://127.0.0.1:14040/o/p.git/': The requested URL returned error: 403",
       "no write: you can read o/p but not write it (ask its owner for write)"},
      {"error: RPC failed; HTTP 404 curl 22", "no project o/p on your Vexmoor git"},
      {"fatal: 4030 objects lost", "git: fatal: 4030 objects lost"},
  };
  for (const auto& c : cases) EXPECT_EQ(bringGitErr(c.out, "o/p").text(), c.want) << c.out;
  EXPECT_EQ(firstLine("  \n  a b  \nc"), "a b");
  EXPECT_EQ(firstLine(std::string(300, 'x')), std::string(200, 'x'));
  std::string wide = std::string(199, 'x') + "é";  // the 200th byte opens a two-byte letter
  EXPECT_EQ(firstLine(wide), std::string(199, 'x'));
}

// git's verdict is read from its ref status lines, the service's words and git's own errors:
// object ids (which hold "403" or "404" in about one push of twenty) and quoted places never
// decide it.
TEST(Bring, GitsVerdictIsReadFromItsOwnLinesNotFromIds) {
  const std::string id403 = "e3b0403c98fc1c149afbf4c8996fb92427ae41e4",
                    id404 = "4041c3b2d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5";
  const std::string to = "To http://127.0.0.1:40393/bob/site.git\n", failed =
                                                                         "error: failed to push some refs to "
                                                                         "'http://127.0.0.1:40393/bob/site.git'\n";
  struct Case {
    std::string out;
    gitVerdict want;
  } cases[] = {
      {to + " ! [rejected]        " + id403 + " -> main (fetch first)\n" + failed +
           "hint: Updates were rejected because the remote contains work that you do\n",
       gitVerdict::raced},
      {to + " ! [rejected]        " + id404 + " -> main (non-fast-forward)\n" + failed, gitVerdict::raced},
      {"remote: error: cannot lock ref 'refs/heads/main': is at " + id403 + " but expected " + id404 + "\n" + to +
           " ! [remote rejected] " + id404 + " -> main (failed to update ref)\n" + failed,
       gitVerdict::raced},
      {"remote: permission denied: you can read this project but not write it\n" + to + " ! [remote rejected] " +
           id404 + " -> main (pre-receive hook declined)\n" + failed,
       gitVerdict::noWrite},
      {"error: RPC failed; HTTP 403 curl 22 The requested URL returned error: 403\n" + failed, gitVerdict::noWrite},
      {"fatal: unable to access 'http://127.0.0.1:40403/bob/site.git/': The requested URL returned error: 404\n",
       gitVerdict::noProject},
      {"remote: Repository not found.\nfatal: repository 'http://127.0.0.1:40404/bob/site.git/' not found\n",
       gitVerdict::noProject},
      // ls-remote and fetch: ids and a branch named like a refusal say nothing.
      {id403 + "\tHEAD\n" + id404 + "\trefs/heads/permission-denied\n", gitVerdict::other},
      {"From http://127.0.0.1:40393/bob/site\n * branch            " + id403 + " -> FETCH_HEAD\n", gitVerdict::other},
      {"fatal: couldn't find remote ref refs/heads/not-found-404\n", gitVerdict::other},
      {"fatal: unable to access 'https://h/': Could not resolve host: h\n", gitVerdict::unreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(gitVerdictOf(c.out)), static_cast<int>(c.want)) << c.out;
  EXPECT_EQ(bringGitErr(cases[0].out, "bob/site").text(), "the project changed while your folder was sent; try again");
}

TEST(Bring, IgnoreRules) {
  auto defaults = parseBringIgnore("", bringIgnoreDefaults);
  ASSERT_EQ(defaults.size(), 12u);
  auto web = parseBringIgnore("web", "/build\n*.log\n!keep.log\n# note\n\n  \nout/\nlib/**\n**/deep\nrun\\*\n");
  std::vector<bringIgnore> rules = defaults;
  rules.insert(rules.end(), web.begin(), web.end());
  struct Case {
    const char* path;
    bool dir, ignored;
  } cases[] = {
      {"node_modules", true, true},  {"a/b/node_modules", true, true}, {"node_modules", false, false},
      {"x/y.pyc", false, true},      {".vscode/ipch", true, true},     {"a/.vscode/ipch", true, false},
      {"web/build", true, true},     {"web/x/build", true, false},     {"build", true, false},
      {"web/a.log", false, true},    {"web/keep.log", false, false},   {"web/out", true, true},
      {"web/out", false, false},     {"web/lib/a/b.c", false, true},   {"web/lib", true, false},
      {"web/q/deep", false, true},   {"web/run*", false, true},        {"web/runx", false, false},
      {"other/a.log", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bringIgnored(rules, c.path, c.dir), c.ignored) << c.path;
  auto cls = parseBringIgnore("", "[a-c]?.txt\n[^x]z\n[bad\n");
  EXPECT_TRUE(bringIgnored(cls, "b1.txt", false));
  EXPECT_FALSE(bringIgnored(cls, "d1.txt", false));
  EXPECT_TRUE(bringIgnored(cls, "yz", false));
  EXPECT_FALSE(bringIgnored(cls, "xz", false));
  EXPECT_FALSE(bringIgnored(cls, "[bad", false)) << "a malformed pattern matches nothing";
}

TEST(Bring, SizesInWords) {
  EXPECT_EQ(bringSize(1023), "1023 bytes");
  EXPECT_EQ(bringSize(1024), "1 KB");
  EXPECT_EQ(bringSize(1048575), "1023 KB");
  EXPECT_EQ(bringSize(1048576), "1.0 MB");
  EXPECT_EQ(bringSize(1572864), "1.5 MB");
}

class BringWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/bringwalk-").value_or("");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { fs::remove_all(dir); }
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel) << text;
  }
  std::string dir;
};

TEST_F(BringWalk, LeavesOutGitLinksIgnoredAndCredentialFiles) {
  file("src/a.c", "int a;");
  file(".GIT/config");
  file("sub/.git/HEAD");
  file("node_modules/x.js");
  file("web/.gitignore", "/build\n");
  file("web/build/out.o");
  file("web/src/build");
  file(".env", "SECRET=1");
  file(".npmrc", "//registry.npmjs.org/:_authToken=" + std::string(20, 'q') + "\n");
  file("cert.p12");
  file("keys/server.pem", "-----BEGIN PRIVATE KEY-----\n" + std::string(64, 'Q') + "\n");
  file("docs/notes.md", "token: gh" + std::string("p_") + "aB3xK9qZ7mN2pL5wR8tY4vC6aB3xK9qZ7mN2" + "\n");
  // The same names without a secret travel.
  file("web/.npmrc", "save-exact=true\n");
  file("web/ca.pem", "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'Q') + "\n");
  fs::create_symlink(dir + "/src/a.c", dir + "/link.c");
  fs::create_symlink("/etc/passwd", dir + "/pw");
  std::vector<keptFile> kept;
  auto [files, total, err] = readBringFolder(dir, {5000, int64_t(48) << 20, true, &kept});
  std::vector<std::string> left;
  for (const auto& k : kept) left.push_back(k.path + " (" + k.why + ")");
  EXPECT_FALSE(err);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.Path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"src/a.c", "web/.gitignore", "web/.npmrc", "web/ca.pem", "web/src/build"}));
  EXPECT_EQ(files[0].Content, "int a;");
  // A link within the folder is passed over without a word; one out of it is named.
  // Each named with why.
  EXPECT_EQ(left, (std::vector<std::string>{".GIT/ (a repository folder git will not take)",
                                            ".env (is a file of secrets (.env))", ".npmrc (holds a registry's token)",
                                            "cert.p12 (is a key store)", "docs/notes.md (holds a GitHub token)",
                                            "keys/server.pem (holds a private key)",
                                            "pw (a link that leads out of the folder)"}));
  EXPECT_EQ(total, 6 + 7 + 16 + 93 + 1);
}

TEST_F(BringWalk, LimitsOfFilesAndBytes) {
  for (int i = 0; i < 5000; i++) file("f/" + std::to_string(i));
  {
    auto [files, total, err] = readBringFolder(dir, {5000, int64_t(48) << 20, false});
    EXPECT_FALSE(err);
    EXPECT_EQ(files.size(), 5000u);
  }
  file("f/one-more");
  {
    auto [files, total, err] = readBringFolder(dir, {5000, int64_t(48) << 20, false});
    EXPECT_EQ(err, errBringTooBig);
  }
  fs::remove_all(dir + "/f");
  // Sizes from the listing: sparse files make the limit cheap to reach.
  file("big", "");
  fs::resize_file(dir + "/big", (int64_t(48) << 20) - 1);
  file("small", "y");
  {
    auto [files, total, err] = readBringFolder(dir, {5000, int64_t(48) << 20, false});
    EXPECT_FALSE(err);
    EXPECT_EQ(total, int64_t(48) << 20);
  }
  file("z", "!");
  auto [files, total, err] = readBringFolder(dir, {5000, int64_t(48) << 20, false});
  EXPECT_EQ(err, errBringTooBig);
}

TEST_F(BringWalk, PushesThatKeepLosingTheRaceSayWhy) {
  if (plat::lookPath("git").empty()) GTEST_SKIP() << "git is not installed";
  const std::string remote = dir + "/srv/bob/site.git", code = dir + "/code";
  auto git = [&](const std::string& script) {
    return std::system(("cd '" + dir + "' && (" + script + ") >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("git init -q --bare -b main '" + remote + "'"), 0);
  // Every push finds that someone else pushed first: the hook moves the branch on.
  std::ofstream(remote + "/hooks/pre-receive")
      << "#!/bin/sh\n"
         "unset GIT_QUARANTINE_PATH GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES\n"
         "export GIT_AUTHOR_NAME=o GIT_AUTHOR_EMAIL=o@x GIT_COMMITTER_NAME=o GIT_COMMITTER_EMAIL=o@x\n"
         "t=$(git rev-parse -q --verify refs/heads/main)\n"
         "c=$(git commit-tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904 ${t:+-p $t} -m other </dev/null)\n"
         "git update-ref refs/heads/main \"$c\"\n";
  fs::permissions(remote + "/hooks/pre-receive", fs::perms::owner_all);
  ASSERT_EQ(git("git --git-dir='" + remote + "' mktree </dev/null"), 0);
  file("code/index.html", "<p>hi</p>\n");
  gitAcct a{"http://svc", "file://" + dir + "/srv", "bob", "Bob", "bob@example.test", 1};
  bringOpts o;
  o.acct = &a;
  o.into = "bob/site/web";
  std::vector<std::string> lines;
  o.progress = [&](const std::string& l) { lines.push_back(l); };
  auto r = gitSaveInto(base::Context::background(), plat::lookPath("git"), plat::environment(), code, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the project changed while your folder was sent; try again");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Sending 1 files to bob/site/web/ ..."), 2) << "tried twice";
}

TEST(Relay, RequestCheck) {
  struct Case {
    const char* req;
    bool ok;
  } cases[] = {
      {"protocol=https\nhost=github.com\n", true},
      {"protocol=https\nhost=GitHub.COM\n\n", true},
      {"protocol=http\nhost=github.com\n", false},
      {"protocol=https\nhost=github.com:443\n", false},
      {"protocol=https\nhost=evil.example\nhost=github.com\n", true},
      {"protocol=https\nhost=github.com\nhost=evil.example\n", false},
      {"protocol=https\nhost=github.com\nurl=https://evil.example/\n", false},
      {"protocol=https\n", false},
      {"host=huggingface.co\nprotocol=https\n", true},
      {"  protocol = https\nhost=codeberg.org", false},
      {"protocol=https\r\nhost=codeberg.org\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hxGitCredOK(c.req), c.ok) << c.req;
}

}  // namespace
}  // namespace vxm
