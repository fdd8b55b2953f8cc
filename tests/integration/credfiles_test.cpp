// Credential files never leave by a command that sends files away: each of git's, npm's and
// Python's logins, keys, key stores and the agent programs' sign-ins, named as they are or
// reached through a link, is refused by the inbox, a release upload and a page, and a folder
// that holds them is published without them, each named.
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

#include "publish_fixture.h"
#include "secret_places.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using vxmtest::put;

class CredFiles : public vxmtest::PublishWorld {
 protected:
  void SetUp() override {
    PublishWorld::SetUp();
    if (HasFatalFailure()) return;
    if (plat::lookPath("git").empty()) GTEST_SKIP() << "git missing";
    signIn("alice");
    admin("/_dev/git/repos", {{"owner", "alice"}, {"name", "tools"}});
    env->set("VXM_PROJECT", "alice/tools");
    ASSERT_EQ(vxm({"release", "create", "v1"}).exit.code, 0);
    const std::string home = env->home();
    put(home + "/.git-credentials", "https://me:token@git.example\n");
    put(home + "/.gitconfig", "[user]\n\tname = Me\n");
    put(home + "/.claude/.credentials.json", "{\"claudeAiOauth\":{}}\n");
    put(home + "/.codex/auth.json", "{\"tokens\":{}}\n");
    proj = env->root() + "/proj";
    put(proj + "/index.html", "<p>hi</p>\n");
    for (const char* f : {".git-credentials", ".npmrc", ".pypirc", "id_ecdsa", "cert.p12", "vault.kdbx"})
      put(proj + "/" + f, "secret\n");
    fs::create_directories(proj + "/dist");
    fs::create_symlink(home + "/.claude/.credentials.json", proj + "/dist/creds.json");
    fs::create_symlink(home + "/.codex/auth.json", proj + "/dist/auth.txt");
    fs::create_symlink(home, proj + "/homelink");
  }
  // Requests that would have carried a file away.
  std::vector<std::string> sends() {
    std::vector<std::string> out;
    auto log = svc->log();
    if (!log) return {"(no log)"};
    for (const auto& e : *log) {
      const std::string path = e["path"];
      if (path.find("/inbox") != std::string::npos || path.find("/uploads") != std::string::npos ||
          path.starts_with("/api/pages/"))
        out.push_back(e["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  std::string proj;
};

TEST_F(CredFiles, NoCommandSendsOneByNameOrThroughALink) {
  const std::vector<std::string> files = {".git-credentials", ".npmrc",        ".pypirc",
                                          "id_ecdsa",         "cert.p12",      "vault.kdbx",
                                          "dist/creds.json",  "dist/auth.txt", "homelink/.git-credentials"};
  struct how {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> args;
  };
  const how commands[] = {
      {"issue share",
       [](const std::string& f) { return std::vector<std::string>{"issue", "share", "-R", "alice/tools", f, "look"}; }},
      {"release upload",
       [](const std::string& f) {
         return std::vector<std::string>{"release", "upload", "v1", f};
       }},
      {"pages publish",
       [](const std::string& f) {
         return std::vector<std::string>{"pages", "publish", f, "leak"};
       }},
  };
  for (const auto& c : commands)
    for (const auto& f : files) {
      const std::string path = proj + "/" + f;
      auto r = vxm(c.args(path));
      EXPECT_NE(r.exit.code, 0) << c.name << " " << f << ": " << r.out;
      EXPECT_NE(r.err.find(path + " holds credentials; it is not sent"), std::string::npos)
          << c.name << " " << f << ": " << r.err;
    }
  EXPECT_EQ(sends(), std::vector<std::string>{});
  // What holds no credentials still goes.
  auto ok = vxm({"issue", "share", "-R", "alice/tools", proj + "/index.html", "look"});
  EXPECT_EQ(ok.exit.code, 0) << ok.err;
}

TEST_F(CredFiles, APublishedFolderLeavesThemOutAndNamesThem) {
  auto r = vxm({"pages", "publish", proj, "site"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "vxm: left out, not sent: .git-credentials, .npmrc, .pypirc, cert.p12, dist/auth.txt, dist/creds.json, "
            "homelink, id_ecdsa, vault.kdbx\nvxm: published 1 files: index.html\n");
  for (const char* f : {".git-credentials", ".npmrc", "dist/creds.json", "homelink/.gitconfig"}) {
    auto page = svc->get(std::string("/p/alice/site/") + f);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404) << f;
  }
}

// Whether a list of left-out names names the place: itself or a folder on its way.
bool namesPlace(const std::string& text, const std::string& rel) {
  for (size_t at = rel.find('/');; at = rel.find('/', at + 1)) {
    std::string q = rel.substr(0, at);
    for (const char* end : {",", "\n", "/,", "/\n", " (", "/ ("})
      if (text.find(" " + q + end) != std::string::npos) return true;
    if (at == std::string::npos) return false;
  }
}

TEST_F(CredFiles, NoWayOutSendsAMemberOfAnyGroupOfTheTable) {
  const std::string home = env->home();
  vxmtest::plantSecrets(home);
  const std::vector<std::vector<std::string>> ways = {
      {"issue", "share", "-R", "alice/tools", "FILE", "look"},
      {"release", "upload", "v1", "FILE"},
      {"pages", "publish", "FILE", "leak"},
  };
  for (const auto& way : ways)
    for (const auto& p : vxmtest::plantedSecrets()) {
      std::vector<std::string> args = way;
      const std::string path = home + "/" + p.rel;
      std::replace(args.begin(), args.end(), std::string("FILE"), path);
      auto r = vxm(args);
      EXPECT_NE(r.exit.code, 0) << way[0] << " " << p.rel << ": " << r.out;
      EXPECT_NE(r.err.find(path + " holds credentials; it is not sent"), std::string::npos)
          << way[0] << " " << p.rel << ": " << r.err;
    }
  EXPECT_EQ(sends(), std::vector<std::string>{});

  // A folder that holds them all goes without them, each named.
  const std::string folder = env->root() + "/planted";
  vxmtest::plantSecrets(folder);
  put(folder + "/index.html", "<p>hi</p>\n");
  auto site = vxm({"pages", "publish", folder, "planted"});
  ASSERT_EQ(site.exit.code, 0) << site.err;
  EXPECT_NE(site.err.find("vxm: published 1 files: index.html\n"), std::string::npos) << site.err;
  auto saved = vxm({"git", "save", "--into", "alice/tools/planted", folder});
  ASSERT_EQ(saved.exit.code, 0) << saved.err;
  EXPECT_NE(saved.out.find("Saved 1 file"), std::string::npos) << saved.out;
  for (const auto& p : vxmtest::plantedSecrets()) {
    EXPECT_TRUE(namesPlace(site.err, p.rel)) << p.rel << ": " << site.err;
    EXPECT_TRUE(namesPlace(saved.err, p.rel)) << p.rel << ": " << saved.err;
    auto page = svc->get("/p/alice/planted/" + p.rel);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404) << p.rel;
  }
}

}  // namespace
