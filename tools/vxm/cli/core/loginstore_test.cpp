/*
 * Exercises the login store, its lock, folder naming, tab folders and the choice of account
 * against files in a temporary home. The tests set environment variables first and then call
 * settingsFromEnv, because the settings value is built from them at that moment. Most checks read
 * back what a call left on disk or in the settings. The account source is shared by the whole
 * process, so the test that changes it sets it again at its end.
 */
#include "core/loginstore.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "core/account.h"
#include "core/kids.h"
#include "core/links.h"
#include "harness/home_world.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// A private world for one test: home, data and config folders in a temporary folder, and the
// environment variables that name them put back afterwards.
class StoreWorld : public vxmtest::HomeWorld {
 protected:
  StoreWorld()
      : HomeWorld("vxm-store-", {"VEXMOOR_CONFIG_DIR", "VEXMOOR_DESK_DIR", "VEXMOOR_CREDENTIALS", "VEXMOOR_TOKEN",
                                 "VEXMOOR_TOKEN_FILE", "VEXMOOR_DESK_KIDS", "VEXMOOR_TERMINAL_CREDENTIALS"}) {}
  // The access token follows from the refresh token, so "r1" gives "acc-r1". With no email given,
  // none reaches the file.
  static credentials login(const std::string& server, const std::string& refresh, const std::string& email = "") {
    return credentials{server, refresh, "acc-" + refresh, 1000, email};
  }
};

TEST_F(StoreWorld, FileStoreKeepsOneEntryPerServerAndDeletesTheLastOne) {
  fileStore s(root + "/cfg/credentials.json");
  // Neither the folder nor the file exists yet, and that must read as signed out, not as a failed
  // read.
  EXPECT_TRUE(base::is(s.load("https://a").error(), errNotSignedIn));
  // An Error converts to true when something failed, so ASSERT_FALSE here means the save worked.
  ASSERT_FALSE(s.save(login("https://a", "r1")));
  ASSERT_FALSE(s.save(login("https://a", "r2", "p@x.y")));
  ASSERT_FALSE(s.save(login("https://b", "r3")));
  // save made this folder itself. Masking with perms::all leaves the nine access bits, which must
  // be exactly 0700 here and 0600 for the file.
  EXPECT_EQ(fs::status(root + "/cfg").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(s.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto text = *base::readFile(s.path());
  EXPECT_EQ(text.back(), '\n');
  // access_expires comes first because nlohmann::json sorts object keys by default.
  EXPECT_NE(text.find("\n  \"https://a\": {\n    \"access_expires\""), std::string::npos) << text;
  auto v = *base::jsonParse(text);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["https://a"]["refresh_token"], "r2");
  EXPECT_FALSE(v["https://b"].contains("email"));
  ASSERT_FALSE(s.remove("https://b"));
  EXPECT_TRUE(fs::exists(s.path()));
  ASSERT_FALSE(s.remove("https://a"));
  EXPECT_FALSE(fs::exists(s.path()));
  EXPECT_FALSE(s.remove("https://a"));  // already gone is no error
}

TEST_F(StoreWorld, FileStoreReadsAnyLayoutAndSetsABadFileAside) {
  fs::create_directories(root + "/cfg");
  std::string path = root + "/cfg/credentials.json";
  fileStore s(path);
  struct Case {
    std::string content;
    bool loads;
  };
  // All three texts parse. The last one yields an empty map, so load finds no login for the
  // server.
  const Case cases[] = {
      {R"({"https://a":{"server":"https://a","refresh_token":"r","access_token":"x","access_expires":5}})", true},
      {R"({"https://a":{"server":"https://a","access_token":"x"}})", false},  // no refresh token: absent
      {"null", false},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.content;
    EXPECT_EQ(s.load("https://a").has_value(), c.loads) << c.content;
  }
  std::ofstream(path) << "{not json";
  EXPECT_FALSE(base::is(s.load("https://a").error(), errNotSignedIn));  // a decoding error, not "absent"
  ASSERT_FALSE(s.save(login("https://a", "r9")));
  // The unparsed text is kept word for word beside the new file, which starts again with r9 as its
  // one login.
  EXPECT_EQ(*base::readFile(path + ".bad"), "{not json");
  EXPECT_EQ(s.load("https://a")->RefreshToken, "r9");
}

// Each thread opens the lock file for itself, so the lock has to exclude separate descriptors
// within one process. Classic POSIX record locks belong to the process and would let all six in.
TEST_F(StoreWorld, LoginLockExcludesTasksOfOneProcess) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; i++)
    ts.emplace_back([&] {
      base::Error e = withLockIn(root + "/lockdir", [&]() -> base::Error {
        int now = ++inside;
        most = std::max(most.load(), now);
        // Holding the lock for 20 ms gives the other threads time to overlap; without exclusion,
        // most would rise above 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        return {};
      });
      EXPECT_FALSE(e);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
  // The lock file outlives its use; unlocking does not delete it.
  EXPECT_TRUE(fs::exists(root + "/lockdir/.credentials.lock"));
}

TEST_F(StoreWorld, ConfigFolderAndScope) {
  EXPECT_EQ(configDirOf(settingsFromEnv()), root + "/home/.config/vexmoor");
  EXPECT_FALSE(scopedConfigOf(settingsFromEnv()));
  // Naming the default folder outright, even with a trailing slash, does not make the
  // configuration scoped.
  plat::setEnv("VEXMOOR_CONFIG_DIR", root + "/home/.config/vexmoor/");
  EXPECT_FALSE(scopedConfigOf(settingsFromEnv()));
  plat::setEnv("VEXMOOR_CONFIG_DIR", root + "/home/.config/Vexmoor");  // another folder here
  EXPECT_TRUE(scopedConfigOf(settingsFromEnv()));
  plat::unsetEnv("HOME");
}

// Account names keep "." and "@", while tab names turn them into "_". An empty name becomes "_"
// for an account but stays empty for a tab.
TEST_F(StoreWorld, NamesOfAccountAndTabFolders) {
  struct Case {
    std::string in, account, tab;
  };
  // The accented row shows the difference in counting: each two-byte letter gives two underscores
  // in the account name and one in the tab name. The last row shows the tab name cut at 40
  // characters, with the account name left at 50.
  const Case cases[] = {
      {"a b@c.d", "a_b@c.d", "a_b_c_d"},
      {"..", "_", "__"},
      {"", "_", ""},
      {"\xc3\xa9t\xc3\xa9", "__t__", "_t_"},
      {"Claude: fix / build", "Claude__fix___build", "Claude__fix___build"},
      {"\xff", "___", "_"},
      {std::string(50, 'x'), std::string(50, 'x'), std::string(40, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deskSafeName(c.in), c.account) << c.in;
    EXPECT_EQ(kidFolderName(c.in), c.tab) << c.in;
  }
}

TEST_F(StoreWorld, ChildFolderRecordAndWait) {
  std::string dir = root + "/cfg.kids/tab";
  fs::create_directories(dir);
  fileStore plainNoKid(root + "/cfg/credentials.json");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(base::is(plainNoKid.load("https://a").error(), errNotSignedIn));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));  // no wait outside a tab

  // The record is in place before the next load, which then waits for a login instead of failing
  // at once as the one above did.
  kidWrite(dir, kidInfo{"tab"});
  EXPECT_EQ(*base::readFile(dir + "/kid.json"), "{\"name\":\"tab\"}\n");
  std::thread writer([&] {
    // The delay lets load begin while no login file exists, so it passes only by waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)fileStore(dir + "/credentials.json").write({{"https://a", login("https://a", "kid")}});
  });
  auto got = fileStore(dir + "/credentials.json").load("https://a");
  // Joined before the assertion, because a failed ASSERT returns early and destroying a joinable
  // thread ends the process.
  writer.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->RefreshToken, "kid");

  kidWrite(dir, kidInfo{"tab", "", 0, 0, "no child logins here"});
  auto failed = fileStore(dir + "/credentials.json").load("https://other");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "this Desktop tab's own sign-in could not be made: no child logins here");
}

TEST_F(StoreWorld, ChildLoginsAreMintedOnlyInAccountFolders) {
  std::string desk = root + "/desk";
  plat::setEnv("VEXMOOR_DESK_DIR", desk);
  struct Case {
    std::string kids, cfg;
    bool on;
  };
  // With the variable unset, the folder decides: it must sit directly under accounts, spelled in
  // the same case. A value of "1" turns child logins on without any folder, and "0" turns them off
  // even inside an account folder.
  const Case cases[] = {
      {"", desk + "/accounts/work", true},
      {"", desk + "/accounts/work/", true},
      {"", desk + "/Accounts/work", false},
      {"", desk + "/accounts/work/deeper", false},
      {"", "", false},
      {"1", "", true},
      {"0", desk + "/accounts/work", false},
      {"yes", desk + "/accounts/work", true},
  };
  for (const auto& c : cases) {
    // An empty string in a case stands for an unset variable, not for one set to empty text.
    if (c.kids.empty()) plat::unsetEnv("VEXMOOR_DESK_KIDS");
    else plat::setEnv("VEXMOOR_DESK_KIDS", c.kids);
    if (c.cfg.empty()) plat::unsetEnv("VEXMOOR_CONFIG_DIR");
    else plat::setEnv("VEXMOOR_CONFIG_DIR", c.cfg);
    EXPECT_EQ(kidsOn(settingsFromEnv()), c.on) << c.kids << " " << c.cfg;
  }
  // The trailing slash goes before ".kids" is added; otherwise the result would be a folder inside
  // work, not one beside it.
  EXPECT_EQ(kidsRoot(desk + "/accounts/work/"), desk + "/accounts/work.kids");
  EXPECT_EQ(kidDir(desk + "/accounts/work/", "a b"), desk + "/accounts/work.kids/a_b");
}

TEST_F(StoreWorld, AccountChoice) {
  std::string desk = root + "/desk";
  plat::setEnv("VEXMOOR_DESK_DIR", desk);
  std::string acct = desk + "/accounts/" + deskSafeName("p@x.y");
  // Sets up a signed-in desktop account: its folder, the email file and a login saved through the
  // desk's own store.
  fs::create_directories(acct);
  std::ofstream(acct + "/email.txt") << "p@x.y\n";
  ASSERT_FALSE(links().desk->storeFor(acct, settingsFromEnv())->save(login("https://a", "r1", "p@x.y")));
  EXPECT_TRUE(links().desk->isDeskAccountDir(acct));
  // Just the level right below accounts counts, neither the parent nor anything deeper.
  EXPECT_FALSE(links().desk->isDeskAccountDir(desk + "/accounts"));
  EXPECT_FALSE(links().desk->isDeskAccountDir(acct + "/deeper"));

  // The choice carries on from one call to the next, as one run's settings would.
  settings s = settingsFromEnv();
  // Named account: the desktop folder is chosen.
  ASSERT_FALSE(pickAccount("whoami", "p@x.y", "https://a", s));
  EXPECT_EQ(s.configDir, acct);
  EXPECT_EQ(accountSource(), "desktop-named");
  // "terminal" clears the folder.
  ASSERT_FALSE(pickAccount("whoami", "TERMINAL", "https://a", s));
  EXPECT_FALSE(s.configDir);
  EXPECT_EQ(accountSource(), "terminal");
  // An unknown name lists who is signed in.
  base::Error e = pickAccount("whoami", "q@x.y", "https://a", s);
  EXPECT_EQ(e.text(), "no account q@x.y is signed in on this computer; signed in: p@x.y");
  // The desktop's current account applies to most commands, not to login or token.
  std::ofstream(desk + "/current-account.txt") << " p@x.y \n";
  ASSERT_FALSE(pickAccount("login", "", "https://a", s));
  EXPECT_FALSE(s.configDir);
  ASSERT_FALSE(pickAccount("whoami", "", "https://a", s));
  // The file held the address with spaces and a newline around it, so the match depends on
  // trimming.
  EXPECT_EQ(s.configDir, acct);
  EXPECT_EQ(accountSource(), "desktop");
  // Inside a desktop tab, a second sign-in is refused.
  std::string tab = root + "/home/.config/vexmoor.kids/t1";
  fs::create_directories(tab);
  kidWrite(tab, kidInfo{"t1"});
  plat::setEnv("VEXMOOR_CONFIG_DIR", tab);
  plat::setEnv("VEXMOOR_CREDENTIALS", "file");
  // Read again so that s carries the tab's folder and store kind, which the earlier value lacks.
  s = settingsFromEnv();
  EXPECT_NE(pickAccount("login", "", "https://a", s).text().find("already signed in with a login of its own"),
            std::string::npos);
  ASSERT_FALSE(pickAccount("whoami", "", "https://a", s));
  EXPECT_EQ(accountSource(), "desktop-tab");
  // Naming the terminal lifts the refusal seen above and clears both the folder and the store kind
  // taken from the tab.
  ASSERT_FALSE(pickAccount("login", "terminal", "https://a", s));
  EXPECT_FALSE(s.configDir);
  EXPECT_FALSE(s.credentials);
  // The terminal's own store kind replaces the tab's when one is named.
  s = settingsFromEnv();
  s.terminalCredentials = "folder";
  ASSERT_FALSE(pickAccount("whoami", "terminal", "https://a", s));
  EXPECT_FALSE(s.configDir);
  EXPECT_EQ(s.credentials, "folder");
  // The process's environment is left as it was.
  EXPECT_EQ(plat::getEnv("VEXMOOR_CONFIG_DIR"), tab);
  EXPECT_EQ(plat::getEnv("VEXMOOR_CREDENTIALS"), "file");
  // Tests that run later in this process would otherwise see the source left by this one.
  setAccountSource("terminal");
}

}  // namespace
}  // namespace vxm
