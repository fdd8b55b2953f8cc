/*
 * Pins down which paths, file names and shell commands count as holding secrets. One test walks
 * the table returned by secretPlaces() and holds each entry against the matchers, so a new entry
 * is partly covered without a new case. The others use hand-picked examples of what must match and
 * what must not, and check the two lists made for other uses: absolute places under given homes,
 * and git pathspecs. The tests share no state of their own and can run in any order.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "hosttools/hosttools.h"
#include "hosttools/secrets.h"

namespace vxm {
namespace {

TEST(SecretPlaces, EveryGroupHoldsPlacesAndEveryPlaceIsOneOfItsGroups) {
  const auto& groups = secretGroups();
  for (const auto& g : groups) {
    // Together with the check in the second loop this ties both ways: a group with no entries
    // fails here, and an entry whose group is missing from secretGroups() fails there.
    auto n =
        std::count_if(secretPlaces().begin(), secretPlaces().end(), [&](const secretPlace& e) { return e.group == g; });
    EXPECT_GT(n, 0) << g;
  }
  for (const auto& e : secretPlaces()) {
    EXPECT_NE(std::find(groups.begin(), groups.end(), e.group), groups.end()) << e.where;
    // Each place is matched where it lies in a home folder, and so is what lies in a folder.
    if (e.where.find('*') != std::string_view::npos) continue;
    // Patterns with a star were skipped above because joining one to a home gives no real file
    // name to match.
    const std::string at = "/home/me/" + std::string(e.where);
    // This must hold even for entries marked byContent. For those, sentSecret and hostCredential
    // must not both say yes, while for the rest both must.
    EXPECT_TRUE(secretPath(at)) << at;
    // A name that only sometimes holds a secret is left to what it holds.
    EXPECT_EQ(sentSecret(at) && hostCredential(at), !e.byContent) << at;
    EXPECT_FALSE(e.what.empty()) << at;
    // The probe lies two levels down, so a matcher that looks only at direct children of the
    // folder fails.
    if (e.folder) EXPECT_TRUE(secretPath(at + "/inner/file")) << at;
  }
}

// The paths come with and without a home in front, with backslashes and with capitals, so matching
// may not depend on an absolute path, on the separator or on case. The near misses show that a
// common last name needs its folder: .docker/config.json is secret, config.json alone is not.
TEST(SecretPlaces, OneMemberOfEachGroupAndTheNearMisses) {
  struct {
    const char* path;
    bool secret;
  } cases[] = {
      {"/home/me/.config/git/credentials", true},
      {"/home/me/.config/gh/hosts.yml", true},
      {".s3cfg", true},
      {"h/.config/gcloud/access_tokens.db", true},
      {".azure/msal_token_cache.json", true},
      {".kube/config", true},
      {".cargo/credentials.toml", true},
      {".gem/credentials", true},
      {".m2/settings.xml", true},
      {".docker/config.json", true},
      {".pgpass", true},
      {".my.cnf", true},
      {".vault-token", true},
      {".password-store/web/site.gpg", true},
      {".terraform.d/credentials.tfrc.json", true},
      {".config/rclone/rclone.conf", true},
      {".local/share/keyrings/login.keyring", true},
      {".config/chromium/Default/Login Data", true},
      {".mozilla/firefox/x.default/cookies.sqlite", true},
      {".gemini/.env", true},
      {".claude/settings.json", true},
      {".claude-accounts/work/.credentials.json", true},
      {".codex/auth.json", true},
      {".bash_history", true},
      {".python_history", true},
      {".psql_history", true},
      {"keys/id_ecdsa", true},
      {"Deploy.PEM", true},
      {"a\\b\\store.kdbx", true},
      {".config/vexmoor/credentials.json", true},
      // Sign-ins that hold no token format a scanner knows.
      {".local/share/python_keyring/keyring_pass.cfg", true},
      {".kube/config-prod", true},
      {".local/share/com.vercel.cli/auth.json", true},
      {".config/.wrangler/config/default.toml", true},
      {".config/configstore/firebase-tools.json", true},
      {".config/ngrok/ngrok.yml", true},
      {".config/filezilla/sitemanager.xml", true},
      {".vnc/passwd", true},
      {".config/solana/id.json", true},
      {".op/config", true},
      {".composer/auth.json", true},
      {".Xauthority", true},
      {".local/share/atuin/history.db", true},
      {".local/share/vexmoor-protect/user.key", true},
      // Near misses: the same last names elsewhere, and look-alikes.
      {"deploy/hosts.yml", false},
      {"k8s/config", false},
      {".kube/cache/discovery", false},
      {"site/.vercel/project.json", false},
      {"vnc/passwd.md", false},
      {"settings.xml", false},
      {"config.json", false},
      {"auth.json", false},
      {"bash_history.md", false},
      {"docs/gemini/.envrc", false},
      {"src/settings.json", false},
      {"pem", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secretPath(c.path), c.secret) << c.path;
  // secretName judges a bare name. Here .docker/config.json must be refused although secretPath
  // accepts it above, and .env.local must pass while .env.example must not, so a test on the .env
  // prefix alone would not do.
  for (const char* n : {".env.local", "id_rsa", "server.key", "x.p12", ".netrc", ".npmrc", "credentials"})
    EXPECT_TRUE(secretName(n)) << n;
  for (const char* n : {"notes.txt", ".config", ".cache", "proj", ".docker/config.json", ".envrc", ".env.example",
                        ".env.sample", "id_rsa.pub"})
    EXPECT_FALSE(secretName(n)) << n;
}

// Only membership is checked, so new places can be added without touching this test. A folder is
// expected as itself, such as /h1/.ssh, and both homes must get their own places.
TEST(SecretPlaces, PlacesOfAHomeAndTheGitPathspecs) {
  std::vector<std::string> got;
  for (const auto& w : secretPlacesFor({"/h1", "/h2"})) got.push_back(w.path);
  for (const char* p : {"/h1/.config/git/credentials", "/h2/.config/git/credentials", "/h1/.ssh", "/h1/.pgpass",
                        "/h2/.gemini/.env", "/h2/.mozilla/firefox", "/h1/.config/vexmoor"})
    EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << p;
  // Names by pattern are not places of a home.
  for (const char* p : {"/h1/*.pem", "/h1/credentials", "/h1/keys-*.json"})
    EXPECT_EQ(std::find(got.begin(), got.end(), p), got.end()) << p;
  const auto ex = secretExcludes();
  for (const char* g : {":(exclude,glob,icase)**/.config/gh", ":(exclude,glob,icase)**/.config/gh/**",
                        ":(exclude,glob,icase)**/.pgpass", ":(exclude,glob,icase)**/*.pem"})
    EXPECT_NE(std::find(ex.begin(), ex.end(), g), ex.end()) << g;
}

// The place must be recognised in the raw command text, with ~ or $HOME not yet expanded, inside
// quotes, and after other arguments.
TEST(SecretPlaces, ACommandNamingOneIsACredentialCommand) {
  for (const char* c : {"cat ~/.pgpass", "cp \"$HOME/.config/gh/hosts.yml\" /tmp/x", "grep token ~/.vault-token",
                        "less ~/.bash_history"})
    EXPECT_TRUE(hostCredentialCommand(c)) << c;
  for (const char* c : {"make test", "git status", "ls -la src", "npm run build"})
    EXPECT_FALSE(hostCredentialCommand(c)) << c;
}

}  // namespace
}  // namespace vxm
