/*
 * Runs the install guard over a table of command lines and compares the refusal, or its absence,
 * with the expected finding. Each row names the system whose splitting rules apply, and the rows
 * use a group chat id. One last check repeats a refused command under an ordinary chat id, where
 * it must pass. A second test calls the option reader directly.
 */
#include <gtest/gtest.h>

#include "hxcmd.h"

namespace vxm {
namespace {

TEST(HxGuardInstall, GroupChatsInstallOnlyInThePersonsFolders) {
  struct tc {
    const char* cmd;
    const char* system;
    const char* finding;  // empty: runs
  };
  // Findings must match to the character, since the assertion below joins them to the fixed text
  // on both sides. Neighbouring rows pin the borders, such as "pacman -Syu" against "pacman -Qs".
  const tc cases[] = {
      {"sudo apt install x", "linux", "`sudo` (an administrator)"},
      {"env sudo apt install x", "linux", "`apt install`"},
      {"apt-get -y install x", "linux", "`apt-get install`"},
      {"echo hi && dnf upgrade", "linux", "`dnf upgrade`"},
      {"pacman -Syu", "linux", "`pacman -Syu`"},
      {"pacman -Qs foo", "linux", ""},
      {"pip install x", "linux", ""},
      {"npm install -g x", "linux", ""},
      {"brew list", "linux", ""},
      {"FOO=1 pkexec true", "linux", "`pkexec` (an administrator)"},
      {"winget install Git.Git", "windows",
       "`winget install` (for every account; --scope user installs only for this person)"},
      {"winget install Git.Git --scope user", "windows", ""},
      {"winget install Git.Git --scope=User", "windows", ""},
      {"winget search git", "windows", ""},
      {"C:\\ProgramData\\chocolatey\\bin\\choco.exe install nodejs", "windows", "`choco install`"},
      {"runas /user:Administrator cmd", "windows", "`runas` (an administrator)"},
      {"msiexec /i app.msi", "windows", "`msiexec`"},
      {"VXM_SYSTEM_INSTALL=1 msiexec /i app.msi", "windows", ""},
      {"softwareupdate -ia", "linux", "`softwareupdate --install`"},
      {"xcode-select --install", "linux", "`xcode-select --install`"},
  };
  for (const auto& c : cases) {
    std::string got = hxGuardInstall("gc-team", c.cmd, c.system);
    if (!*c.finding) {
      EXPECT_EQ(got, "") << c.cmd;
      continue;
    }
    EXPECT_TRUE(got.starts_with(std::string("not run: ") + c.finding + " changes this computer's system software"))
        << c.cmd << " -> " << got;
    EXPECT_TRUE(got.ends_with("start the command with VXM_SYSTEM_INSTALL=1.")) << got;
  }
  EXPECT_EQ(hxGuardInstall("c1", "sudo apt install x", "linux"), "");
}

TEST(HxGuardInstall, OptionValues) {
  EXPECT_EQ(hxArgAfter({"a", "--scope", "user"}, "--scope"), "user");
  // The "=value" form comes first in the words, so it beats the later pair.
  EXPECT_EQ(hxArgAfter({"--scope=machine", "--scope", "user"}, "--scope"), "machine");
  EXPECT_EQ(hxArgAfter({"--scope"}, "--scope"), "");
}

}  // namespace
}  // namespace vxm
