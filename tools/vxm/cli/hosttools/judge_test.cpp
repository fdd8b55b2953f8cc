#include "hosttools/judge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// Made at run time, so that no token in a published format sits in the source.
std::string run(char c, size_t n) { return std::string(n, c); }
std::string mixed(size_t n) {
  const std::string_view abc = "aB3xK9qZ7mN2pL5wR8tY4vC6";
  std::string out;
  for (size_t i = 0; i < n; i++) out += abc[i % abc.size()];
  return out;
}
std::string b64(size_t n) {
  const std::string_view abc = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ+/";
  std::string out;
  for (size_t i = 0; i < n; i++) out += abc[i % abc.size()];
  return out;
}

TEST(Judge, TextsAndWhatTheyHold) {
  const std::string begin = "-----BEGIN ", key = "PRIVATE KEY-----";
  struct {
    std::string text, why;
  } cases[] = {
      {begin + "RSA " + key + "\n" + b64(64) + "\n", "holds a private key"},
      {begin + "OPENSSH " + key + "\r\n" + b64(70) + "\r\n", "holds a private key"},
      {begin + "EC " + key + "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" + b64(64), "holds a private key"},
      {begin + "PGP PRIVATE KEY BLOCK-----\nVersion: x\n\n" + b64(64), "holds a private key"},
      {"{\"private_key\": \"" + begin + key + "\\n" + b64(64) + "\\n\"}", "holds a private key"},
      {"AGE-SECRET-KEY-1" + run('Q', 58), "holds a private key"},
      {"aws_access_key_id = AKIA" + run('Q', 16) + "\n", "holds an AWS access key"},
      {"aws_secret_access_key=" + mixed(40) + "\n", "holds an AWS access key"},
      {"token: gh" + std::string("p_") + mixed(36), "holds a GitHub token"},
      {"github_" + std::string("pat_") + mixed(82), "holds a GitHub token"},
      {"gl" + std::string("pat-") + mixed(20), "holds a GitLab token"},
      {"SLACK=xo" + std::string("xb-") + "1234-5678-" + mixed(24), "holds a Slack token"},
      {"sk_" + std::string("live_") + mixed(24), "holds a Stripe key"},
      {"key=AI" + std::string("za") + mixed(35), "holds a Google API key"},
      {"ANTHROPIC_API_KEY=sk-" + std::string("ant-api03-") + mixed(90), "holds an Anthropic API key"},
      {"OPENAI_API_KEY=sk-" + std::string("proj-") + mixed(60), "holds an OpenAI API key"},
      {"hf" + std::string("_") + mixed(34), "holds a Hugging Face token"},
      {"npm" + std::string("_") + mixed(36), "holds an npm token"},
      {"//registry.npmjs.org/:_authToken=" + mixed(12) + "\n", "holds a registry's token"},
      {"npmAuthToken: " + mixed(12) + "\n", "holds a registry's token"},
      {"_password=" + mixed(12) + "\n", "holds a password"},
      {"DATABASE_URL=postgres://app:" + mixed(10) + "@db.internal:5432/app\n", "holds a URL with a password"},
      // What a project keeps in the same places without a secret.
      {"save-exact=true\nengine-strict=true\n", ""},
      {"//registry.npmjs.org/:_authToken=${NPM_TOKEN}\n", ""},
      {"nodeLinker: node-modules\nnpmAuthToken: \"${NPM_TOKEN}\"\n", ""},
      {"self._password = password\n", ""},
      {"postgres://user:password@localhost/db and https://${USER}:${PASS}@host\n", ""},
      {"git@github.com:org/repo.git ssh://git@host:22/x https://host:8080/a@b\n", ""},
      {"AKIAIOSFODNN7EXAMPLE\n", ""},
      {begin + "CERTIFICATE-----\n" + b64(64) + "\n", ""},
      {begin + "PUBLIC KEY-----\n" + b64(64) + "\n", ""},
      {"if (line == \"" + begin + key + "\") parse();\n", ""},
      {"{\"permissions\": {\"allow\": [\"Bash(make:*)\"]}}\n", ""},
      {"sk-learn and sk-" + std::string("ant") + " are words\n", ""},
      // Binary text holds none by this rule.
      {std::string("\0\x01", 2) + "gh" + "p_" + mixed(36), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secretInText(c.text), c.why) << c.text;
  // Only the first part is read.
  EXPECT_EQ(secretInText(std::string(kJudgedBytes, ' ') + "gh" + "p_" + mixed(36)), "");
}

class JudgeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = plat::makeTempDir(plat::tempDir() + "/judge-");
    ASSERT_TRUE(made);
    root = *made;
    home = root + "/home";
    proj = root + "/proj";
    for (const char* v : {"HOME", "VXM_CONTAIN_HOMES", "GNUPGHOME", "KUBECONFIG", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      std::string had = plat::getEnv(v);
      saved[v] = had.empty() && !std::getenv(v) ? std::nullopt : std::optional<std::string>(had);
    }
    plat::setEnv("HOME", home);
    plat::unsetEnv("VXM_CONTAIN_HOMES");
    plat::unsetEnv("XDG_CONFIG_HOME");
    plat::unsetEnv("XDG_DATA_HOME");
    plat::setEnv("GNUPGHOME", root + "/gpg");
    plat::setEnv("KUBECONFIG", root + "/kube/a:" + root + "/kube/b");
  }
  void TearDown() override {
    for (const auto& [v, had] : saved) {
      if (had) plat::setEnv(v.c_str(), *had);
      else plat::unsetEnv(v.c_str());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string root, home, proj;
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(JudgeFiles, ByPlaceNameAndContentAndWhatTravels) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\n" + b64(64) + "\n-----END CERTIFICATE-----\n";
  const std::string pk = "-----BEGIN PRIVATE KEY-----\n" + b64(64) + "\n-----END PRIVATE KEY-----\n";
  put(home + "/.config/gh/hosts.yml", "github.com:\n  user: me\n");
  put(home + "/.aws/credentials", "[default]\n");
  put(home + "/.config/notes.txt", "plain\n");
  put(root + "/gpg/private-keys-v1.d/a.key", "x\n");
  put(root + "/kube/b", "apiVersion: v1\n");
  put(proj + "/.env", "A=1\n");
  put(proj + "/.env.example", "A=\n");
  put(proj + "/.npmrc", "save-exact=true\n");
  put(proj + "/sub/.npmrc", "//registry.npmjs.org/:_authToken=" + mixed(20) + "\n");
  put(proj + "/.yarnrc.yml", "nodeLinker: node-modules\n");
  put(proj + "/.claude/settings.json", "{\"permissions\": {}}\n");
  put(proj + "/src/credentials/index.ts", "export const x = 1;\n");
  put(proj + "/test/fixtures/server-cert.pem", cert);
  put(proj + "/ca-bundle.pem", cert + cert);
  put(proj + "/release-signing.key", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + b64(64) + "\n");
  put(proj + "/deploy.pem", pk);
  put(proj + "/keys/id_rsa", "x\n");
  put(proj + "/keys/id_rsa.pub", "ssh-rsa AAAA me\n");
  put(proj + "/notes.md", "the token is gh" + std::string("p_") + mixed(36) + "\n");
  put(proj + "/bin.dat", std::string("\0\0", 2) + pk);
  fs::create_directories(proj + "/links");
  fs::create_hard_link(home + "/.aws/credentials", proj + "/links/creds.txt");
  fs::create_symlink(home + "/.config/gh/hosts.yml", proj + "/links/hosts.txt");
  fs::create_symlink(home + "/.config", proj + "/links/cfg");

  struct {
    std::string path, why;
  } cases[] = {
      {home + "/.config/gh/hosts.yml", "is gh's sign-in"},
      {proj + "/links/hosts.txt", "is gh's sign-in"},
      {proj + "/links/cfg/gh/hosts.yml", "is gh's sign-in"},
      {proj + "/links/creds.txt", "is another name of AWS's sign-in"},
      {root + "/gpg/private-keys-v1.d/a.key", "is GnuPG's keyring"},
      {root + "/kube/b", "is kubectl's sign-in"},
      {proj + "/.env", "is a file of secrets (.env)"},
      {proj + "/keys/id_rsa", "is a private key"},
      {proj + "/sub/.npmrc", "holds a registry's token"},
      {proj + "/deploy.pem", "holds a private key"},
      {proj + "/notes.md", "holds a GitHub token"},
      {home + "/.config/notes.txt", ""},
      {proj + "/.env.example", ""},
      {proj + "/.npmrc", ""},
      {proj + "/.yarnrc.yml", ""},
      {proj + "/.claude/settings.json", ""},
      {proj + "/src/credentials", ""},
      {proj + "/src/credentials/index.ts", ""},
      {proj + "/test/fixtures/server-cert.pem", ""},
      {proj + "/ca-bundle.pem", ""},
      {proj + "/release-signing.key", ""},
      {proj + "/keys/id_rsa.pub", ""},
      {proj + "/bin.dat", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keptHomeWhy(c.path), c.why) << c.path;
  // Relative to where the command runs, as a person names it.
  std::error_code ec;
  fs::path was = fs::current_path(ec);
  fs::current_path(home + "/.config");
  EXPECT_EQ(keptHomeWhy("gh/hosts.yml"), "is gh's sign-in");
  EXPECT_EQ(keptHomePlaceWhy("gh"), "is gh's sign-in");
  EXPECT_EQ(keptHomeWhy("notes.txt"), "");
  fs::current_path(was, ec);
}

}  // namespace
}  // namespace vxm
