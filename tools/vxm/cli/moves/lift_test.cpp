#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "base/tar.h"
#include "base/text.h"
#include "moves/agentmove.h"
#include "moves/lift.h"
#include "plat/fs.h"
#include "remote/channel.h"
#include "remote/lift.h"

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

class LiftFolder : public ::testing::Test {
 protected:
  void SetUp() override { root = plat::makeTempDir(plat::tempDir() + "/lift-").value(); }
  void TearDown() override { fs::remove_all(root); }

  void put(const std::string& rel, const std::string& text = "x") {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << text;
  }
  // Every path under a folder, relative, in sorted order; directories end in "/".
  static std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(dir).string();
      out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // An archive made of entries as given, nothing checked.
  static std::string archiveOf(const std::vector<base::TarEntry>& entries) {
    base::BufferWriter w;
    {
      base::TarWriter tw(w);
      for (const auto& e : entries) {
        EXPECT_FALSE(tw.add(e));
        if (e.type == base::TarType::file) EXPECT_FALSE(tw.data(std::string(static_cast<size_t>(e.size), 'a')));
      }
      EXPECT_FALSE(tw.close());
    }
    return w.str();
  }
  base::Error unpack(const std::string& archive, const std::string& into) {
    base::StringReader r(archive);
    return extractLiftTar(r, into);
  }

  std::string root;
};

TEST(LiftSkip, WhatIsLeftOut) {
  struct {
    std::string rel;
    bool dir, skip;
  } cases[] = {
      {"node_modules", true, true},
      {"a/node_modules/", true, true},
      {"NODE_MODULES", true, false},
      {"Hooks", true, false},
      {".git/hooks", true, true},
      {"repo/.GIT/hooks", true, true},
      {"x.git/hooks", true, true},
      {"hooks", true, false},
      {"src/hooks", true, false},
      {"vexmoor", true, true},
      {"src/vexmoor", true, false},
      {".venv", true, true},
      {"build", true, true},
      {"build", false, false},
      {"DerivedData", true, true},
      {"__pycache__", true, true},
      // What may not leave this computer is judged by the file, not by this rule.
      {".ssh", true, false},
      {".env", false, false},
      {"src/a.go", false, false},
      {"", true, false},
      {".git", true, false},
      {"README.md", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(liftSkip(c.rel, c.dir), c.skip) << c.rel;
}

TEST(LiftSkip, UnderGit) {
  EXPECT_TRUE(liftUnderGit(".git/hooks"));
  EXPECT_TRUE(liftUnderGit("a/B.GIT/hooks"));
  EXPECT_FALSE(liftUnderGit(".git"));
  EXPECT_FALSE(liftUnderGit("src/hooks"));
  EXPECT_FALSE(liftUnderGit("a.gitx/hooks"));
}

TEST(LiftLocalPath, NamesThatStayInside) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},         {"a/b/c.txt", true},
      {"a/../b", true},    {"./a", true},
      {"../x", false},     {"/etc/x", false},
      {"C:x", false},      {"a/../../x", false},
      {"", false},         {"NUL", false},
      {"nul.txt", false},  {"a/COM1", false},
      {"lpt9.log", false}, {"com10", true},
      {"\\x", false},      {"a\\..\\..\\x", false},
      {"a:b", false},      {std::string("a\0b", 3), false},
      {"..", false},       {"consoles", true},
  };
  for (const auto& c : cases) EXPECT_EQ(liftLocalPath(c.name), c.ok) << c.name;
}

TEST(LiftGitConfig, PasswordsLeaveUrlLines) {
  struct {
    std::string in, out;
  } cases[] = {
      {"\turl = https://me:secret@example.com/r.git\n", "\turl = https://example.com/r.git\n"},
      {"url=https://tok@example.com/r\n", "url=https://example.com/r\n"},
      {"  pushurl = ssh://git@host:22/r\n", "  pushurl = ssh://host:22/r\n"},
      {"\turl = git@host:r.git\n", "\turl = git@host:r.git\n"},
      {"\turl = https://example.com/a@b\n", "\turl = https://example.com/a@b\n"},
      {"\tname = https://me:pw@x/\n", "\tname = https://me:pw@x/\n"},
      {"[core]\n\tbare = false", "[core]\n\tbare = false"},
  };
  for (const auto& c : cases) EXPECT_EQ(liftCleanGitConfig(c.in), c.out) << c.in;
}

TEST_F(LiftFolder, PacksWhatTravelsAndListsWhatDoesNot) {
  put("src/a.go");
  put(".env");
  put("node_modules/x/y.js");
  put(".git/hooks/pre-commit");
  put(".git/HEAD", "ref: refs/heads/main\n");
  put(".git/config", "[remote \"origin\"]\n\turl = https://me:hunter2@example.com/r.git\n");
  put("deploy.key", fakeKey());
  fs::create_symlink("src", root + "/ok");
  fs::create_symlink("../../etc", root + "/out");
  ASSERT_EQ(::system(("mkfifo '" + root + "/pipe'").c_str()), 0);
  base::BufferWriter w;
  auto skipped = writeLiftTar(w, root);
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(*skipped, (std::vector<std::string>{".env", ".git/hooks", "deploy.key", "node_modules"}));

  std::string into = root + "-into";
  fs::create_directories(into);
  ASSERT_FALSE(unpack(w.str(), into));
  // The link that leads out is not made; the FIFO never travels.
  EXPECT_EQ(tree(into), (std::vector<std::string>{".git/", ".git/HEAD", ".git/config", "ok", "src/", "src/a.go"}));
  EXPECT_EQ(fs::read_symlink(into + "/ok"), "src");
  std::ifstream cfg(into + "/.git/config");
  std::string text((std::istreambuf_iterator<char>(cfg)), {});
  EXPECT_EQ(text, "[remote \"origin\"]\n\turl = https://example.com/r.git\n");
  fs::remove_all(into);
}

TEST_F(LiftFolder, ACheckoutCarriesWhatGitTracksAndJudgesTheRest) {
  auto git = [&](const std::vector<std::string>& args) {
    auto r = xdGit(root, args);
    ASSERT_FALSE(r.err) << r.err.text();
  };
  git({"init", "-q", "-b", "main"});
  put(".env", "MODE=dev\n");
  put("deploy.key", fakeKey());
  put("build/keep.txt", "kept in the repository\n");
  put("src/a.go", "package a\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  put(".env.local", "MODE=mine\n");
  put("keys/deploy", fakeKey());
  put("build/out.o", "built\n");
  put("node_modules/x.js", "x\n");
  put("notes.txt", "notes\n");
  base::BufferWriter w;
  auto skipped = writeLiftTar(w, root);
  ASSERT_TRUE(skipped) << skipped.error().text();
  // A folder holding a tracked file is no build output to drop: it travels, all of it.
  EXPECT_EQ(*skipped, (std::vector<std::string>{".env.local", ".git/hooks", "keys/deploy", "node_modules"}));
  std::string into = root + "-into";
  fs::create_directories(into);
  ASSERT_FALSE(unpack(w.str(), into));
  for (const char* f : {".env", "deploy.key", "build/keep.txt", "build/out.o", "src/a.go", "notes.txt"})
    EXPECT_TRUE(fs::exists(into + "/" + f)) << f;
  auto status = xdGit(into, {"status", "--porcelain"});
  EXPECT_FALSE(status.err) << status.err.text();
  EXPECT_EQ(status.out, "?? build/out.o\n?? notes.txt") << "nothing tracked is missing where it lands";
  fs::remove_all(into);
}

TEST_F(LiftFolder, ATokenInTheGitConfigKeepsTheConfigHere) {
  put(".git/HEAD", "ref: refs/heads/main\n");
  put(".git/config", "[http]\n\textraheader = " + fakeKey());
  base::BufferWriter w;
  auto skipped = writeLiftTar(w, root);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, (std::vector<std::string>{".git/config"}));
}

TEST_F(LiftFolder, AFileOfTheLimitTravelsOneByteMoreDoesNot) {
  for (auto [name, size] : {std::pair<std::string, int64_t>{"fits", kLiftFileMax}, {"big", kLiftFileMax + 1}}) {
    std::ofstream f(root + "/" + name);
    f.seekp(size - 1);
    f.put('\0');
  }
  base::BufferWriter w;
  auto skipped = writeLiftTar(w, root);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, (std::vector<std::string>{"big (too large)"}));
  std::string into = root + "-into";
  fs::create_directories(into);
  ASSERT_FALSE(unpack(w.str(), into));
  EXPECT_EQ(fs::file_size(into + "/fits"), static_cast<uintmax_t>(kLiftFileMax));
  fs::remove_all(into);
}

TEST_F(LiftFolder, EntriesThatLeaveTheFolderAreRefused) {
  std::string into = root + "/in";
  fs::create_directories(into);
  for (std::string bad :
       std::vector<std::string>{"../x", "/etc/x", "C:x", "a/../../x", "NUL", std::string(10240, 'n') + "/../../x"}) {
    std::string arc = archiveOf({{"ok.txt", base::TarType::file, 2}, {bad, base::TarType::file, 1}});
    auto err = unpack(arc, into);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.text(), "refusing " + base::quote(bad) + ": it leaves the folder");
    fs::remove(into + "/ok.txt");
  }
  EXPECT_EQ(tree(root), (std::vector<std::string>{"in/"}));
}

TEST_F(LiftFolder, NamesWithControlCharactersAreRefusedAndStayBehind) {
  std::string into = root + "/in";
  fs::create_directories(into);
  for (std::string bad : std::vector<std::string>{"a\nb", "\x1b]52;c;aGk=\x07", "tab\there", "del\x7f",
                                                  "c1\xc2\x9b"
                                                  "31m",
                                                  "d/\rx"}) {
    auto err = unpack(archiveOf({{"ok.txt", base::TarType::file, 2}, {bad, base::TarType::file, 1}}), into);
    ASSERT_TRUE(err) << base::quote(bad);
    EXPECT_EQ(err.text(), "refusing " + base::quote(bad) + ": its name holds a control character");
    fs::remove(into + "/ok.txt");
  }
  // A link whose target holds one is refused as well; plain UTF-8 is a name like any other.
  auto err = unpack(archiveOf({{"l", base::TarType::symlink, 0, 0777, 0, "x\ny"}}), into);
  EXPECT_TRUE(err);
  EXPECT_FALSE(unpack(archiveOf({{"caf\xc3\xa9", base::TarType::file, 1}}), into));
  // The packer leaves such a name where it is and says so.
  std::string src = root + "/src";
  fs::create_directories(src + "/sub");
  std::ofstream(src + "/sub/bad\nname") << "x";
  std::ofstream(src + "/good") << "x";
  base::BufferWriter w;
  auto skipped = writeLiftTar(w, src);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, (std::vector<std::string>{"a name with a control character in sub/"}));
  std::string out = root + "/out";
  fs::create_directories(out);
  ASSERT_FALSE(unpack(w.str(), out));
  EXPECT_EQ(tree(out), (std::vector<std::string>{"good", "sub/"}));
}

// A plain tar header of a regular file, as written by hand: the archive writer would pad a
// claimed size out with zeros.
std::string ustarHeader(const std::string& name, int64_t size) {
  std::string h(512, '\0');
  auto put = [&](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char num[16];
  std::snprintf(num, sizeof num, "%011llo", static_cast<unsigned long long>(size));
  put(124, num);
  put(136, "00000000000");
  h[156] = '0';
  put(257, "ustar");
  put(263, "00");
  put(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(num, sizeof num, "%06o", sum);
  put(148, num);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

TEST_F(LiftFolder, DeclaredSizesAreCheckedBeforeAByteIsWritten) {
  std::string into = root + "/in";
  fs::create_directories(into);
  // "ok.txt", then a header that claims 7 GiB with only a little data behind it.
  std::string arc = ustarHeader("ok.txt", 3) + "ok\n" + std::string(509, '\0') + ustarHeader("big", int64_t{7} << 30) +
                    std::string(1 << 20, 'b');
  auto err = unpack(arc, into);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "the archive is larger than a lift carries");
  EXPECT_FALSE(fs::exists(into + "/big"));
  EXPECT_EQ(tree(into), (std::vector<std::string>{"ok.txt"}));
}

TEST_F(LiftFolder, LinksOutAreSkippedAndNothingGoesThroughThem) {
  std::string into = root + "/in";
  fs::create_directories(into);
  fs::create_directories(root + "/secret");
  std::string arc = archiveOf({
      {"up", base::TarType::symlink, 0, 0777, 0, "../secret"},
      {"abs", base::TarType::symlink, 0, 0777, 0, "/etc"},
      {"drive", base::TarType::symlink, 0, 0777, 0, "C:\\x"},
      {"up/x", base::TarType::file, 1},
      {"abs/y", base::TarType::file, 1},
      {"same", base::TarType::symlink, 0, 0777, 0, "sub"},
      {"sub/", base::TarType::dir},
      {"same/z", base::TarType::file, 1},
  });
  ASSERT_FALSE(unpack(arc, into));
  EXPECT_TRUE(fs::is_empty(root + "/secret"));
  EXPECT_EQ(tree(into), (std::vector<std::string>{"abs/", "abs/y", "same", "sub/", "sub/z", "up/", "up/x"}));
}

TEST_F(LiftFolder, ALinkMadeOutsideMeanwhileIsNotFollowed) {
  // A link planted beside the archive's own entries (say by another lift) leads out: the
  // unpacking refuses to go through it.
  std::string into = root + "/in";
  fs::create_directories(into);
  fs::create_directories(root + "/secret");
  fs::create_symlink("../secret", into + "/door");
  auto err = unpack(archiveOf({{"door/x", base::TarType::file, 1}}), into);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::hasPrefix(err.text(), "refusing \"door/x\": ")) << err.text();
  EXPECT_TRUE(fs::is_empty(root + "/secret"));
}

TEST_F(LiftFolder, OtherEntryTypesAreSkipped) {
  // Hard links, devices and FIFOs come from an archive the system's own tool writes.
  put("src/f", "data");
  ASSERT_EQ(::system(("cd '" + root + "/src' && ln f hard && mkfifo fifo && tar -czf ../arc.tgz f hard fifo").c_str()),
            0);
  std::ifstream in(root + "/arc.tgz", std::ios::binary);
  std::string arc((std::istreambuf_iterator<char>(in)), {});
  std::string into = root + "/in";
  fs::create_directories(into);
  ASSERT_FALSE(unpack(arc, into));
  EXPECT_EQ(tree(into), (std::vector<std::string>{"f"}));
}

TEST_F(LiftFolder, TooManyEntriesAndACutStreamStop) {
  std::string into = root + "/in";
  fs::create_directories(into);
  std::vector<base::TarEntry> many(static_cast<size_t>(kLiftEntriesMax) + 1, {"d/", base::TarType::dir});
  auto err = unpack(archiveOf(many), into);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "the archive is larger than a lift carries");

  std::string arc = archiveOf({{"a", base::TarType::file, 300000}});
  EXPECT_TRUE(unpack(arc.substr(0, arc.size() / 2), into));
  EXPECT_TRUE(unpack("not an archive at all, not even close to one; " + std::string(600, 'x'), into));
}

TEST_F(LiftFolder, WriteInsideReplacesALinkRatherThanFollowingIt) {
  put("target", "keep");
  std::string in = root + "/in";
  fs::create_directories(in);
  fs::create_symlink("../target", in + "/f");
  ASSERT_FALSE(writeInside(in, "f", "new"));
  EXPECT_FALSE(fs::is_symlink(in + "/f"));
  ASSERT_FALSE(writeInside(in, "f", "newer"));
  std::ifstream a(in + "/f"), b(root + "/target");
  std::string fa((std::istreambuf_iterator<char>(a)), {}), fb((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(fa, "newer");
  EXPECT_EQ(fb, "keep");
  EXPECT_EQ(fs::status(in + "/f").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LiftFolder, CoversHome) {
  std::string home = root + "/Home", old = plat::getEnv("HOME");
  fs::create_directories(home + "/proj");
  fs::create_symlink(home, root + "/via");
  plat::setEnv("HOME", home);
  EXPECT_TRUE(liftCoversHome(home));
  EXPECT_TRUE(liftCoversHome(root));
  EXPECT_TRUE(liftCoversHome("/"));
  EXPECT_TRUE(liftCoversHome(root + "/via"));
  EXPECT_TRUE(liftCoversHome(root + "/missing"));
  EXPECT_FALSE(liftCoversHome(home + "/proj"));
  EXPECT_FALSE(liftCoversHome("/proc"));
  plat::setEnv("HOME", old);
}

TEST(LiftFolderName, SlugAndSeconds) {
  EXPECT_EQ(liftFolderName("Build: API", 1700000000), "build-api-1700000000");
  EXPECT_EQ(liftFolderName("\x1b[31m\x07", 5), "31m-5");
  EXPECT_EQ(liftFolderName("", 5), "session-5");
  EXPECT_EQ(liftFolderName("../..", 5), "session-5");
}

TEST(TypedWriter, CutsIntoFramesOfAtMost256KiB) {
  struct {
    size_t n;
    std::vector<size_t> frames;
  } cases[] = {{600 * 1024, {262144, 262144, 90112}}, {262144, {262144}}, {262145, {262144, 1}}, {0, {}}};
  for (const auto& c : cases) {
    base::BufferWriter out;
    typedWriter w(out, 'f');
    ASSERT_FALSE(w.write(std::string(c.n, 'q')));
    EXPECT_EQ(w.written, static_cast<int64_t>(c.n));
    base::StringReader r(out.str());
    std::vector<size_t> got;
    for (;;) {
      auto f = readTyped(r);
      if (!f) break;
      EXPECT_EQ(f->first, 'f');
      got.push_back(f->second.size());
    }
    EXPECT_EQ(got, c.frames) << c.n;
  }
}

TEST(LiftRecords, KeysInOrderAndEmptyOnesLeftOut) {
  rcLiftManifest m;
  m.kind = "pty";
  m.id = "p1";
  m.title = "t";
  EXPECT_EQ(m.json().dump(), R"({"kind":"pty","id":"p1","title":"t"})");
  m.files = true;
  m.argv = {"sh"};
  m.no_start = true;
  EXPECT_EQ(m.json().dump(), R"({"kind":"pty","id":"p1","title":"t","argv":["sh"],"files":true,"no_start":true})");
  auto back = rcLiftManifest::parse(nlohmann::json::parse(m.json().dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->json().dump(), m.json().dump());
  EXPECT_FALSE(rcLiftManifest::parse(nlohmann::json{{"kind", 3}}));

  rcLiftResult r;
  r.id = "p2";
  r.kind = "pty";
  EXPECT_EQ(r.json().dump(), R"({"id":"p2","kind":"pty"})");

  xdStep s;
  s.step = "from-a-newer-peer";
  s.n = liftStepNumber(s.step);
  s.state = "run";
  s.to = "beta";
  EXPECT_EQ(s.json().dump(), R"({"t":"move","step":"from-a-newer-peer","n":0,"of":7,"state":"run","to":"beta"})");
  EXPECT_EQ(liftStepNumber("place"), 4);
  EXPECT_EQ(liftStepNumber("commit"), 7);
}

}  // namespace
}  // namespace vxm
