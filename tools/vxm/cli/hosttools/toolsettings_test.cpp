#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "hosttools/toolplaces.h"
#include "hosttools/toolsettings.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// A home in a scratch folder, removed with the test.
struct home {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/vxm-toolsettings-").value_or("");
  ~home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void put(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel) << text;
  }
  std::string copy(settingsSyntax s, const std::string& rel, std::vector<toolCopy>& more) const {
    return settingsCopy(s, dir + "/" + rel, dir, {dir}, more);
  }
  std::string copy(settingsSyntax s, const std::string& rel) const {
    std::vector<toolCopy> more;
    return copy(s, rel, more);
  }
};

// git's settings keep what builds read, in git's own syntax, and nothing that signs in: each
// row one way a person keeps a sign-in in them, or a setting a build needs.
TEST(ToolSettings, GitsCopyKeepsWhatBuildsReadAndNoSignIn) {
  struct {
    std::string what, in, out;
  } cases[] = {
      {"identity and aliases", "[user]\n\tname = Ann\n\temail = ann@example.com\n[alias]\n\tco = checkout\n",
       "[user]\n\tname = Ann\n\temail = ann@example.com\n[alias]\n\tco = checkout\n"},
      {"a key on its section's line, the old subsection form, case", "[User] name = Ann\n[diff.lfs]\n\tbinary = true\n",
       "[User]\n\tname = Ann\n[diff.lfs]\n\tbinary = true\n"},
      {"core, diff, merge, push, pull, init with subsections",
       "[core]\n\teditor = vim\n[diff \"sops\"]\n\ttextconv = sops -d\n[merge]\n\tff = only\n[push]\n\tdefault = "
       "current\n[pull]\n\trebase = true\n[init]\n\tdefaultBranch = main\n",
       "[core]\n\teditor = vim\n[diff \"sops\"]\n\ttextconv = sops -d\n[merge]\n\tff = only\n[push]\n\tdefault = "
       "current\n[pull]\n\trebase = true\n[init]\n\tdefaultBranch = main\n"},
      {"a credential helper that echoes a password",
       "[credential]\n\thelper = \"!f() { echo password=SECRET; }; f\"\n[user]\n\tname = Ann\n",
       "[user]\n\tname = Ann\n"},
      {"an extra header", "[http \"https://git.example.com\"]\n\textraHeader = Authorization: Bearer SECRET\n", ""},
      {"sendemail's password", "[sendemail]\n\tsmtpServer = mail.example.com\n\tsmtpPass = SECRET\n", ""},
      {"a token key", "[github]\n\tuser = ann\n\ttoken = SECRET\n", ""},
      {"a token key in a kept section", "[core]\n\teditor = vim\n\tapiToken = SECRET\n\taskPass = SECRET\n",
       "[core]\n\teditor = vim\n"},
      {"a url rule whose address carries a token as its user",
       "[url \"https://0123456789abcdef0123456789abcdef01234567@github.com/\"]\n\tinsteadOf = https://github.com/\n",
       ""},
      {"a url rule whose replaced address carries a password",
       "[url \"https://mirror.example.com/\"]\n\tinsteadOf = https://ann:SECRET@example.com/\n", ""},
      {"a url rule with an ssh user", "[url \"git@github.com:\"]\n\tinsteadOf = https://github.com/\n", ""},
      {"a plain url rule", "[url \"https://mirror.example.com/\"]\n\tinsteadOf = https://example.com/\n",
       "[url \"https://mirror.example.com/\"]\n\tinsteadOf = https://example.com/\n"},
      {"an alias with a password in its address",
       "[alias]\n\tpp = push https://ann:SECRET@example.com/r.git\n\tst = status\n", "[alias]\n\tst = status\n"},
      {"a value going on over lines", "[alias]\n\tlg = log \\\n\t  --oneline\n[http]\n\tx = \\\nSECRET\n",
       "[alias]\n\tlg = log \\\n\t  --oneline\n"},
      {"comments and a broken header", "# SECRET\n[user]\n\t; SECRET\n\tname = Ann\n[broken\n\ttoken SECRET\n",
       "[user]\n\tname = Ann\n"},
  };
  for (const auto& c : cases) {
    home h;
    h.put(".gitconfig", c.in);
    std::string out = h.copy(settingsSyntax::git, ".gitconfig");
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << c.what;
  }
}

// What git's settings include is in the copy: an [include]'s file in its place (relative to
// the including file, "~" the home), filtered the same way; an [includeIf]'s as a copy of its
// own at its own place, named by its whole path.
TEST(ToolSettings, GitsIncludesAreFollowedAndFiltered) {
  home h;
  h.put(".gitconfig",
        "[include]\n\tpath = .gitconfig-id\n[alias]\n\tco = checkout\n[include]\n\tpath = \"~/more/x\"\n"
        "[includeIf \"gitdir:~/work/\"]\n\tpath = ~/.gitconfig-work\n[includeIf \"gitdir:/elsewhere/\"]\n"
        "\tpath = /nowhere/config\n");
  h.put(".gitconfig-id", "[user]\n\tname = Ann\n[credential]\n\thelper = store\n");
  h.put("more/x", "[core]\n\tpager = less\n[include]\n\tpath = y\n");
  h.put("more/y", "[init]\n\tdefaultBranch = main\n[github]\n\ttoken = SECRET\n");
  h.put(".gitconfig-work", "[user]\n\temail = ann@work.example\n[sendemail]\n\tsmtpPass = SECRET\n");
  std::vector<toolCopy> more;
  EXPECT_EQ(h.copy(settingsSyntax::git, ".gitconfig", more),
            "[user]\n\tname = Ann\n[alias]\n\tco = checkout\n[core]\n\tpager = less\n[init]\n\tdefaultBranch = "
            "main\n[includeIf \"gitdir:~/work/\"]\n\tpath = \"" +
                h.dir + "/.gitconfig-work\"\n[includeIf \"gitdir:/elsewhere/\"]\n\tpath = \"/nowhere/config\"\n");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].path, h.dir + "/.gitconfig-work");
  EXPECT_EQ(more[0].text, "[user]\n\temail = ann@work.example\n");
  // An include of itself ends where git ends it.
  h.put(".gitconfig", "[user]\n\tname = Ann\n[include]\n\tpath = .gitconfig\n");
  std::string loop = h.copy(settingsSyntax::git, ".gitconfig");
  EXPECT_NE(loop.find("name = Ann"), std::string::npos);
  EXPECT_LT(loop.size(), 2000u);
}

// ssh's settings keep how a host is reached, its Include files read in, and no command.
TEST(ToolSettings, SshsCopyKeepsHostsUsersPortsKnownHostsAndJumps) {
  home h;
  h.put(".ssh/config",
        "# SECRET\nInclude config.d/*\nHost work\n  HostName git.work.example\n  User ann\n  Port 2222\n"
        "  ProxyJump bastion.example\n  ProxyCommand vault-ssh --service-token-secret SECRET %h\n"
        "  LocalCommand echo SECRET\n  SetEnv TOKEN=SECRET\n  IdentityFile ~/.ssh/id_work\n"
        "  UserKnownHostsFile ~/.ssh/known_hosts.work\nMatch exec \"check SECRET\"\n  User SECRET\n"
        "Host=plain\n  HostKeyAlias=plain-alias\n");
  h.put(".ssh/config.d/a", "Host inc\n  HostName inc.example\n  ProxyCommand SECRET\n");
  h.put(".ssh/config.d/.hidden", "Host SECRET\n");
  EXPECT_EQ(h.copy(settingsSyntax::ssh, ".ssh/config"),
            "Host inc\n  HostName inc.example\nHost *\nHost work\n  HostName git.work.example\n  User ann\n"
            "  Port 2222\n  ProxyJump bastion.example\n  UserKnownHostsFile ~/.ssh/known_hosts.work\n"
            "Host=plain\n  HostKeyAlias=plain-alias\n");
  // Within a block, an included file's own Host lines end with it.
  h.put(".ssh/config", "Host a\n  Include ~/.ssh/config.d/a\n  Port 1\n");
  EXPECT_EQ(h.copy(settingsSyntax::ssh, ".ssh/config"), "Host a\nHost inc\n  HostName inc.example\nHost a\n  Port 1\n");
}

// Host keys and public keys keep their key lines only.
TEST(ToolSettings, HostKeysAndPublicKeysKeepTheirKeyLines) {
  home h;
  h.put(".ssh/known_hosts",
        "example.com ssh-ed25519 AAAAC3Nz\n# SECRET\n@cert-authority *.example ecdsa-sha2-nistp256 AAAAE2Vj\n"
        "|1|abc=|def= ssh-rsa AAAAB3Nz\nSECRET\nhost password SECRET\n");
  EXPECT_EQ(h.copy(settingsSyntax::knownHosts, ".ssh/known_hosts"),
            "example.com ssh-ed25519 AAAAC3Nz\n@cert-authority *.example ecdsa-sha2-nistp256 AAAAE2Vj\n"
            "|1|abc=|def= ssh-rsa AAAAB3Nz\n");
  h.put(".ssh/id.pub", "ssh-ed25519 AAAAC3Nz ann@laptop\n");
  EXPECT_EQ(h.copy(settingsSyntax::publicKey, ".ssh/id.pub"), "ssh-ed25519 AAAAC3Nz ann@laptop\n");
  h.put(".ssh/odd.pub", "-----BEGIN OPENSSH PRIVATE KEY-----\nSECRET\n");
  EXPECT_EQ(h.copy(settingsSyntax::publicKey, ".ssh/odd.pub"), "");
}

// A package manager's settings in a tool folder: its folder is covered, the rest of it back.
TEST(ToolSettings, PackageManagersSettingsInToolFoldersAreCovered) {
  home h;
  h.put(".nvm/versions/node/v20.1.0/etc/npmrc", "//registry.npmjs.org/:_authToken=SECRET\n");
  h.put(".nvm/versions/node/v20.1.0/bin/node", "node");
  h.put(".pyenv/versions/3.12.1/envs/app/pip.conf", "[global]\nindex-url = https://u:SECRET@pypi.example\n");
  h.put(".pyenv/versions/3.12.1/envs/app/pyvenv.cfg", "home = /usr\n");
  h.put(".sdkman/candidates/maven/3.9.6/conf/settings.xml", "<password>SECRET</password>");
  h.put(".sdkman/candidates/maven/3.9.6/conf/logging/x", "x");
  h.put(".pyenv/versions/3.12.1/bin/python", "python");
  auto covers = toolSettingsCovers({h.dir});
  const std::string real = fs::canonical(h.dir).string();
  std::map<std::string, std::vector<std::string>> got;
  for (auto& c : covers) {
    std::sort(c.back.begin(), c.back.end());
    got[c.folder] = c.back;
  }
  const std::string venv = real + "/.pyenv/versions/3.12.1/envs/app";
  EXPECT_EQ(
      got, (std::map<std::string, std::vector<std::string>>{
               {real + "/.nvm/versions/node/v20.1.0/etc", {}},
               {venv, {venv + "/pyvenv.cfg"}},
               {real + "/.sdkman/candidates/maven/3.9.6/conf", {real + "/.sdkman/candidates/maven/3.9.6/conf/logging"}},
           }));
}

// A tool folder kept as a link is followed to where it leads, unless that is a home, holds
// one or is a place of the secret places' table; the settings files are copies.
TEST(ToolSettings, ALinkedToolFolderIsFollowedOrRefused) {
  home h;
  const std::string other = plat::makeTempDir(plat::tempDir() + "/vxm-toolsettings-o-").value_or("");
  fs::create_directories(other + "/cargo-bin");
  fs::create_directories(h.dir + "/.cargo");
  fs::create_directories(h.dir + "/dot/.ssh");
  fs::create_directory_symlink(other + "/cargo-bin", h.dir + "/.cargo/bin");
  fs::create_directory_symlink(h.dir + "/dot/.ssh", h.dir + "/.rustup");
  fs::create_directory_symlink(h.dir, h.dir + "/.pyenv");
  h.put(".gitconfig", "[user]\n\tname = Ann\n");
  toolSight s = toolSightIn({h.dir});
  EXPECT_EQ(s.bound, (std::vector<std::string>{h.dir + "/.cargo/bin", fs::canonical(other).string() + "/cargo-bin"}));
  ASSERT_EQ(s.copies.size(), 1u);
  EXPECT_EQ(s.copies[0].path, h.dir + "/.gitconfig");
  EXPECT_EQ(s.copies[0].text, "[user]\n\tname = Ann\n");
  std::error_code ec;
  fs::remove_all(other, ec);
}

}  // namespace
}  // namespace vxm
