// vxm release against the devservice: releases of a project made with real git people, files
// moved in parts through dropped links, cut runs carried on, downloads checked by SHA-256, the
// release exit codes and the releases-only token of a build machine.
#include <filesystem>
#include <fstream>
#include <random>

#include "harness/wait.h"
#include "plat/fs.h"
#include "publish_fixture.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = g();
    for (size_t k = 0; k < 8 && i + k < n; k++) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Releases : public vxmtest::PublishWorld {
 protected:
  void SetUp() override {
    PublishWorld::SetUp();
    if (HasFatalFailure()) return;
    if (plat::lookPath("git").empty()) GTEST_SKIP() << "git missing";
    signIn("bob");
    signIn("alice");
    admin("/_dev/git/repos",
          {{"owner", "alice"}, {"name", "tools"}, {"members", {{{"login", "bob"}, {"role", "read"}}}}});
    env->set("VXM_PROJECT", "alice/tools");
  }
  std::string file(const std::string& name, size_t size, unsigned seed) {
    const std::string path = env->root() + "/" + name;
    std::ofstream(path, std::ios::binary) << randomBytes(size, seed);
    return path;
  }
  json sessions() { return adminGet("/_dev/releases")["sessions"]; }
};

TEST_F(Releases, FilesGoUpThroughDropsAndCutsAndComeBackChecked) {
  auto r = vxm({"release", "ls"});
  EXPECT_EQ(r.out, "No releases yet: vxm release create TAG\nUsing 0 bytes of 10.00 GiB.\n") << r.err;
  r = vxm({"release", "create", "v1.0", "--title", "First"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Made v1.0: " + svc->url() + "/alice/tools/releases/v1.0\n");

  // A link that drops in the middle of the upload: the part is sent again once.
  const size_t mib = 1 << 20;
  const std::string big = file("big.bin", 24 * mib, 1);
  admin("/_dev/releases", {{"part_size", 4 * mib}, {"drop_after", 10 * mib}});
  r = vxm({"release", "upload", "v1.0", big});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto view = vxm({"release", "view", "v1.0", "--json"});
  json v = json::parse(view.out);
  ASSERT_EQ(v["files"].size(), 1u) << view.out;
  const std::string sum = v["files"][0]["sha256"];
  EXPECT_EQ(r.err.rfind("big.bin: sha256 " + sum.substr(0, 16) + "\n", 0), 0u) << r.err;
  // The person's sentence, not the request's address and the HTTP library's words.
  EXPECT_NE(r.err.find("\nbig.bin: the upload was cut off; trying again in 1s\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("/uploads/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("big.bin: 100%                    \n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "big.bin  24.0 MiB  sha256 " + sum + "\n  " + v["files"][0]["url"].get<std::string>() + "\n");

  // A run cut in the middle (killed while it waits to try again) is carried on by the next one.
  const std::string second = file("second.bin", 24 * mib, 2);
  admin("/_dev/releases", {{"drop_after", 13 * mib}});
  auto cut = env->start(vxmtest::binPath("vxm"), {"release", "upload", "v1.0", second});
  ASSERT_TRUE(cut);
  ASSERT_TRUE((*cut)->waitErr("trying again in", 60s)) << (*cut)->err();
  (*cut)->signal(9);
  (void)(*cut)->wait(20s);
  int64_t held = -1;
  const json found = sessions();
  for (const auto& s : found)
    if (s["name"] == "second.bin") held = s["received"];
  ASSERT_GT(held, 0);
  const size_t logged = svc->log()->size();
  r = vxm({"release", "upload", "v1.0", second});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.err.find("second.bin: carrying on from " + std::to_string(held / int64_t(mib)) + ".0 MiB\n"),
            std::string::npos)
      << r.err;
  auto log = svc->log();
  std::vector<std::string> puts;
  for (size_t i = logged; i < log->size(); i++)
    if ((*log)[i]["method"] == "PUT") puts.push_back((*log)[i]["path"]);
  ASSERT_FALSE(puts.empty());
  EXPECT_NE(puts[0].find("?at=" + std::to_string(held)), std::string::npos) << puts[0];
  EXPECT_EQ(vxm({"release", "ls"}).out,
            "v1.0                 First                                    2 files, 48.0 MiB\nUsing 48.0 MiB of 10.00 "
            "GiB.\n");

  // Downloads: through a drop too, into a folder made for them.
  admin("/_dev/releases", {{"drop_after", 5 * mib}});
  r = vxm({"release", "download", "v1.0", "big.*", "-o", env->root() + "/out"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, env->root() + "/out/big.bin  24.0 MiB  sha256 ok\n");
  EXPECT_TRUE(readAll(env->root() + "/out/big.bin") == readAll(big));
  EXPECT_FALSE(fs::exists(env->root() + "/out/big.bin.part"));

  // Bytes gone bad on the way: nothing is left, exit 7.
  admin("/_dev/releases", {{"corrupt", true}});
  r = vxm({"release", "download", "v1.0", "second.bin", "-o", env->root() + "/bad"});
  EXPECT_EQ(r.exit.code, 7);
  EXPECT_NE(r.err.find("vxm release: second.bin arrived with sha256 "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(env->root() + "/bad/second.bin"));
  EXPECT_FALSE(fs::exists(env->root() + "/bad/second.bin.part"));
  admin("/_dev/releases", {{"corrupt", false}});

  r = vxm({"release", "download", "v1.0", "*.exe"});
  EXPECT_EQ(r.exit.code, 4);
  EXPECT_EQ(r.err, "vxm release: no file of v1.0 matches \"*.exe\"\n");
}

TEST_F(Releases, ALostAnswerAndALinkThatIgnoresRanges) {
  ASSERT_EQ(vxm({"release", "create", "v2", "--draft"}).exit.code, 0);
  const size_t mib = 1 << 20;
  const std::string f = file("f.bin", 3 * mib, 3);
  admin("/_dev/releases", {{"part_size", mib}, {"lose_answer", true}});
  auto r = vxm({"release", "upload", "v2", f});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.err.find("f.bin: the upload was cut off; trying again in 1s"), std::string::npos) << r.err;
  admin("/_dev/releases", {{"ignore_range", true}, {"drop_after", 2 * mib}});
  r = vxm({"release", "download", "v2", "-o", env->root() + "/got"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_TRUE(readAll(env->root() + "/got/f.bin") == readAll(f));
}

TEST_F(Releases, ExitCodesForScriptsAndTheBuildMachinesToken) {
  ASSERT_EQ(vxm({"release", "create", "v1"}).exit.code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"release", "view", "nosuch"}, 4, "vxm release: no release nosuch\n"},
      {{"release", "ls", "-R", "alice/nothing"},
       4,
       "vxm release: no such project or release (or it is private and you are not in it)\n"},
      {{"release", "rm-file", "v1", "a", "b"}, 1, "vxm: vxm release rm-file TAG NAME\n"},
      {{"release", "upload", "v1"}, 1, "vxm: vxm release upload TAG FILE...\n"},
      {{"release", "view"}, 1, "vxm: vxm release view TAG\n"},
      {{"release", "ls", "-R", "alice"}, 1, "vxm: -R takes OWNER/PROJECT\n"},
  };
  for (const auto& c : cases) {
    auto r = vxm(c.args);
    EXPECT_EQ(r.exit.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  auto usage = vxm({"release"});
  EXPECT_EQ(usage.exit.code, 2);
  EXPECT_EQ(usage.out.rfind("Usage:\n", 0), 0u);

  // A reader sees the releases and may not change them.
  as("bob");
  EXPECT_EQ(vxm({"release", "ls"}).exit.code, 0);
  auto rm = vxm({"release", "rm", "v1"});
  EXPECT_EQ(rm.exit.code, 5);
  EXPECT_EQ(rm.err, "vxm release: you can read this project's releases but not change them\n");

  // A token file of another kind fails before anything, the usage text too.
  const std::string tokenFile = env->root() + "/token";
  std::ofstream(tokenFile) << "ghp_abcdef\n";
  env->set("VXM_GIT_TOKEN_FILE", tokenFile);
  for (const char* asked : {"", "help", "--help", "-h"}) {
    auto bad = vxm(*asked ? std::vector<std::string>{"release", asked} : std::vector<std::string>{"release"});
    EXPECT_EQ(bad.exit.code, 1) << asked;
    EXPECT_EQ(bad.err, "vxm: VXM_GIT_TOKEN_FILE: not an vxp_ token\n") << asked;
    EXPECT_EQ(bad.out, "") << asked;
  }

  // A releases-only token works on a computer with no login at all.
  json tok = admin("/_dev/git/tokens", {{"project", "alice/tools"}, {"kind", "releases"}});
  std::ofstream(tokenFile) << "  " << tok["token"].get<std::string>() << "\n";
  as("nobody");
  auto ls = vxm({"release", "ls"});
  EXPECT_EQ(ls.exit.code, 0) << ls.err;
  EXPECT_EQ(ls.out.rfind("v1 ", 0), 0u) << ls.out;
  auto del = vxm({"release", "rm", "v1"});
  EXPECT_EQ(del.out, "Deleted release v1.\n") << del.err;
  for (const char* asked : {"help", "--help", "-h"}) {
    auto help = vxm({"releases", asked});
    EXPECT_EQ(help.exit.code, 0) << asked << help.err;
    EXPECT_EQ(help.out.rfind("Usage:\n  vxm release ls ", 0), 0u) << asked << help.out;
  }
}

// Not on a terminal, a line each time the tens of the percentage change: a file of 12.5 parts
// first shows 16% (two parts), never the 8% of its first.
TEST_F(Releases, APipedUploadShowsTheTensOfItsProgress) {
  ASSERT_EQ(vxm({"release", "create", "v3"}).exit.code, 0);
  const size_t mib = 1 << 20;
  admin("/_dev/releases", {{"part_size", 2 * mib}});
  auto r = vxm({"release", "upload", "v3", file("p.bin", 25 * mib, 4)});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  std::vector<std::string> shown;
  for (const auto& line : vxmtest::lines(r.err))
    if (line.rfind("p.bin: ", 0) == 0 && line.find('%') != std::string::npos) shown.push_back(line);
  const std::vector<std::string> want = {
      "p.bin: 16%", "p.bin: 24%", "p.bin: 32%", "p.bin: 40%", "p.bin: 56%",
      "p.bin: 64%", "p.bin: 72%", "p.bin: 80%", "p.bin: 96%", "p.bin: 100%                    "};
  EXPECT_EQ(shown, want) << r.err;
}

}  // namespace

namespace {

TEST_F(Releases, APipeOrAFolderIsNoFileAndNeverHoldsTheUpload) {
  ASSERT_EQ(vxm({"release", "create", "v3"}).exit.code, 0);
  const std::string fifo = env->root() + "/pipe";
  ASSERT_EQ(env->run("mkfifo", {fifo}).exit.code, 0);
  fs::create_directories(env->root() + "/dist");
  for (const std::string& path : {fifo, env->root() + "/dist"}) {
    // Nobody writes into the pipe: an open that waited for a writer would wait for good.
    auto r = vxm({"release", "upload", "v3", path}, 60s);
    EXPECT_FALSE(r.exit.timedOut) << path;
    EXPECT_EQ(r.exit.code, 1) << path << ": " << r.err;
    EXPECT_NE(r.err.find(path + " is not a file"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(sessions().empty()) << "nothing was started";
}

}  // namespace
