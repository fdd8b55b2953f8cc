// Credential files never leave by a command that sends files away: each of git's, npm's and
// Python's logins, keys, key stores and the agent programs' sign-ins, named as they are or
// reached through a link, is refused by the inbox, a release upload and a page, and a folder
// that holds them is published without them, each named. A secret is found by the file's real
// place, by a name that always means one, and by what the file holds; a project's own
// settings, certificates and code of the same names travel.
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

#include "base/files.h"
#include "harness/certs.h"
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
    for (const char* f : {".git-credentials", ".pypirc", "id_ecdsa", "cert.p12", "vault.kdbx"})
      put(proj + "/" + f, "secret\n");
    put(proj + "/.npmrc", "//registry.npmjs.org/:_authToken=" + std::string(24, 'q') + "\n");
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
  // One line that names the file, says why, and says it stays.
  static bool refused(const std::string& err, const std::string& path, const std::string& why = "") {
    size_t at = err.find(path + " " + why);
    if (at == std::string::npos) return false;
    size_t end = err.find('\n', at);
    return err.substr(at, end - at).ends_with("; it is not sent");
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
      {"issue whatsapp",
       [](const std::string& f) {
         return std::vector<std::string>{"issue", "whatsapp", "-R", "alice/tools", f, "--yes"};
       }},
  };
  for (const auto& c : commands)
    for (const auto& f : files) {
      const std::string path = proj + "/" + f;
      auto r = vxm(c.args(path));
      EXPECT_NE(r.exit.code, 0) << c.name << " " << f << ": " << r.out;
      EXPECT_TRUE(refused(r.err, path)) << c.name << " " << f << ": " << r.err;
    }
  // A chat export is judged by what it holds too, a zip's chat as a file of its own.
  const std::string chat =
      "12/03/2025, 09:07 - Sam: the deploy token is gh" + std::string("p_") + "T7kQ2mZ9xB4nW8pL3vR6yC1sD5fG0hJ2aK4e\n";
  put(proj + "/chat.txt", chat);
  auto txt = vxm({"issue", "whatsapp", "-R", "alice/tools", proj + "/chat.txt", "--yes"});
  EXPECT_NE(txt.exit.code, 0);
  EXPECT_TRUE(refused(txt.err, proj + "/chat.txt", "holds a GitHub token")) << txt.err;
  if (!plat::lookPath("python3").empty()) {
    auto z = env->run("python3",
                      {"-c",
                       "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'w'); "
                       "z.write(sys.argv[2],'WhatsApp Chat with Sam.txt'); z.close()",
                       proj + "/chat.zip", proj + "/chat.txt"},
                      {}, 60s);
    ASSERT_EQ(z.exit.code, 0) << z.err;
    auto zip = vxm({"issue", "whatsapp", "-R", "alice/tools", proj + "/chat.zip", "--yes"});
    EXPECT_NE(zip.exit.code, 0);
    EXPECT_TRUE(refused(zip.err, proj + "/chat.zip", "holds a GitHub token in WhatsApp Chat with Sam.txt")) << zip.err;
  }
  EXPECT_EQ(sends(), std::vector<std::string>{});
  // What holds no credentials still goes.
  auto ok = vxm({"issue", "share", "-R", "alice/tools", proj + "/index.html", "look"});
  EXPECT_EQ(ok.exit.code, 0) << ok.err;
}

TEST_F(CredFiles, APublishedFolderLeavesThemOutAndNamesThem) {
  auto r = vxm({"pages", "publish", proj, "site"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  // Each on a line of its own, with why.
  EXPECT_EQ(r.err,
            "vxm: left out, not sent: .git-credentials (is git's stored logins)\n"
            "vxm: left out, not sent: .npmrc (holds a registry's token)\n"
            "vxm: left out, not sent: .pypirc (is PyPI's sign-in)\n"
            "vxm: left out, not sent: cert.p12 (is a key store)\n"
            "vxm: left out, not sent: dist/auth.txt (is Codex's sign-in)\n"
            "vxm: left out, not sent: dist/creds.json (is Claude Code's sign-in)\n"
            "vxm: left out, not sent: homelink (is a link, which a page does not follow)\n"
            "vxm: left out, not sent: id_ecdsa (is a private key)\n"
            "vxm: left out, not sent: vault.kdbx (is a password database)\n"
            "vxm: published 1 files: index.html\n");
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
      EXPECT_TRUE(refused(r.err, path)) << way[0] << " " << p.rel << ": " << r.err;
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

namespace {

// A project and a dotfiles folder with secrets by place, by name and by content only, and the
// ordinary files that carry the same names.
class JudgedFiles : public CredFiles {
 protected:
  void SetUp() override {
    CredFiles::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (plat::lookPath("ssh-keygen").empty() || plat::lookPath("openssl").empty())
      GTEST_SKIP() << "ssh-keygen or openssl missing";
    const std::string home = env->home();
    site = env->root() + "/site";
    gpg = env->root() + "/gpg";
    env->set("GNUPGHOME", gpg);
    const std::string certs = vxmtest::makeCert(*env, "certs");
    ASSERT_FALSE(certs.empty());
    auto cert = base::readFile(certs + "/cert.pem");
    ASSERT_TRUE(cert);
    // Tokens in the published formats, made here so that no source file holds one.
    const std::string alnum = "aB3xK9qZ7mN2pL5wR8tY4vC6dF1gH0jS";
    auto token = [&](size_t n) { return (alnum + alnum).substr(0, n); };

    // The ordinary files.
    put(site + "/index.html", "<p>hi</p>\n");
    put(site + "/.npmrc", "save-exact=true\n");
    put(site + "/.yarnrc.yml", "nodeLinker: node-modules\nnpmAuthToken: \"${NPM_TOKEN}\"\n");
    put(site + "/.claude/settings.json", "{\"permissions\": {\"allow\": [\"Bash(make:*)\"]}}\n");
    put(site + "/.env.example", "API_KEY=\n");
    put(site + "/src/credentials/index.js", "export const login = () => 1;\n");
    put(site + "/test/fixtures/server-cert.pem", *cert);
    put(site + "/ca-bundle.pem", *cert + *cert);
    put(site + "/release-signing.key", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBGV" + token(60) + "\n");
    // By name, by content, by place (a hard link of a sign-in), each with its reason.
    put(site + "/.env", "API_KEY=1\n");
    fs::create_directories(site + "/keys");
    ASSERT_EQ(env->run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", site + "/keys/deploy_ed25519"}).exit.code,
              0);
    fs::copy_file(certs + "/key.pem", site + "/deploy.pem");
    put(site + "/config/app.yml", "github:\n  token: gh" + std::string("p_") + token(36) + "\n");
    put(site + "/sub/.npmrc", "//registry.npmjs.org/:_authToken=npm" + std::string("_") + token(36) + "\n");
    put(site + "/notes.txt", "db: postgres://app:" + token(12) + "@db.internal:5432/app\n");
    put(home + "/.aws/credentials", "[default]\naws_access_key_id = none\n");
    fs::create_hard_link(home + "/.aws/credentials", site + "/aws.txt");
    secrets = {
        {".env", "is a file of secrets (.env)"},
        {"keys/deploy_ed25519", "holds a private key"},
        {"deploy.pem", "holds a private key"},
        {"config/app.yml", "holds a GitHub token"},
        {"sub/.npmrc", "holds an npm token"},
        {"notes.txt", "holds a URL with a password"},
        {"aws.txt", "is another name of AWS's sign-in"},
    };
    ordinary = {"index.html",
                ".npmrc",
                ".yarnrc.yml",
                ".claude/settings.json",
                ".env.example",
                "src/credentials/index.js",
                "test/fixtures/server-cert.pem",
                "ca-bundle.pem",
                "release-signing.key",
                "keys/deploy_ed25519.pub"};

    // The dotfiles: ~/.config as a folder of its own, a tool's variable naming a folder.
    put(home + "/.config/gh/hosts.yml", "github.com:\n  user: me\n");
    put(home + "/.config/gcloud/credentials.db", "db\n");
    put(home + "/.config/github-copilot/apps.json", "{}\n");
    put(home + "/.config/sops/age/keys.txt", "# age key\n");
    put(home + "/.config/app/settings.ini", "[ui]\ntheme = dark\n");
    put(home + "/.cache/huggingface/token", "x\n");
    put(gpg + "/private-keys-v1.d/a.key", "x\n");
  }
  std::string site, gpg;
  std::vector<std::pair<std::string, std::string>> secrets;
  std::vector<std::string> ordinary;
};

TEST_F(JudgedFiles, EachWayOutKeepsEachHomeWithItsReasonAndSendsTheRest) {
  const std::string home = env->home();
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [rel, why] : secrets) files.emplace_back(site + "/" + rel, why);
  for (const auto& [rel, why] :
       std::vector<std::pair<std::string, std::string>>{{".config/gh/hosts.yml", "is gh's sign-in"},
                                                        {".config/github-copilot/apps.json", "is Copilot's sign-in"},
                                                        {".config/sops/age/keys.txt", "is sops' age keys"},
                                                        {".cache/huggingface/token", "is Hugging Face's token"}})
    files.emplace_back(home + "/" + rel, why);
  files.emplace_back(gpg + "/private-keys-v1.d/a.key", "is GnuPG's keyring");
  const std::vector<std::vector<std::string>> ways = {
      {"issue", "share", "-R", "alice/tools", "FILE", "look"},
      {"release", "upload", "v1", "FILE"},
      {"pages", "publish", "FILE", "leak"},
  };
  for (const auto& way : ways) {
    for (const auto& [path, why] : files) {
      std::vector<std::string> args = way;
      std::replace(args.begin(), args.end(), std::string("FILE"), path);
      auto r = vxm(args);
      EXPECT_NE(r.exit.code, 0) << way[0] << " " << path;
      EXPECT_TRUE(refused(r.err, path, why)) << way[0] << " " << path << ": " << r.err;
    }
  }
  EXPECT_EQ(sends(), std::vector<std::string>{});
  for (const auto& rel : ordinary) {
    auto r = vxm({"issue", "share", "-R", "alice/tools", site + "/" + rel, "look"});
    EXPECT_EQ(r.exit.code, 0) << rel << ": " << r.err;
  }
  auto up = vxm({"release", "upload", "v1", site + "/test/fixtures/server-cert.pem"});
  EXPECT_EQ(up.exit.code, 0) << up.err;
}

TEST_F(JudgedFiles, APublishedProjectAndDotfilesFolderGoWithoutTheirSecrets) {
  auto r = vxm({"pages", "publish", site, "site"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  for (const auto& [rel, why] : secrets) {
    EXPECT_TRUE(namesPlace(r.err, rel)) << rel << ": " << r.err;
    auto page = svc->get("/p/alice/site/" + rel);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404) << rel;
  }
  for (const auto& rel : ordinary) {
    auto page = svc->get("/p/alice/site/" + rel);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << rel << ": " << r.err;
  }
  // ~/.config sent whole: judged where each file really lies, not by its path in the folder.
  auto dots = vxm({"pages", "publish", env->home() + "/.config", "dots"});
  ASSERT_EQ(dots.exit.code, 0) << dots.err;
  for (const char* rel : {"gh", "gcloud", "github-copilot", "sops/age"}) {
    EXPECT_TRUE(namesPlace(dots.err, rel)) << rel << ": " << dots.err;
  }
  for (const char* rel : {"gh/hosts.yml", "gcloud/credentials.db", "github-copilot/apps.json", "sops/age/keys.txt"}) {
    auto page = svc->get(std::string("/p/alice/dots/") + rel);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404) << rel;
  }
  auto kept = svc->get("/p/alice/dots/app/settings.ini");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200) << dots.err;
}

}  // namespace
