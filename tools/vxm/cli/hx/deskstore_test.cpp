#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/error.h"
#include "core/loginstore.h"
#include "harness/home_world.h"
#include "hx/hx.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// The user's data folder (where the sealing key lives) in a temporary folder, and the
// variables that choose the store put back afterwards.
class DeskStoreWorld : public vxmtest::HomeWorld {
 protected:
  DeskStoreWorld() : HomeWorld("vxm-deskstore-", {"VEXMOOR_CREDENTIALS"}) {}
  static credentials login(const std::string& server, const std::string& refresh, const std::string& email = "") {
    return credentials{server, refresh, "acc-" + refresh, 1000, email};
  }
};

TEST_F(DeskStoreWorld, SealedDataOpensOnlyWithThisUsersKey) {
  auto sealed = protectData("secret login map");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  EXPECT_EQ(*unprotectData(*sealed), "secret login map");
  std::string key = protectKeyPath();
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(key).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(base::is(unprotectData("{\"plain\":1}").error(), errNotProtected));
  std::string tampered = *sealed;
  tampered.back() ^= 1;
  EXPECT_FALSE(unprotectData(tampered));
  // Another user's key (here: a new key) cannot open it.
  fs::remove(key);
  EXPECT_FALSE(unprotectData(*sealed));
}

TEST_F(DeskStoreWorld, MovingStoreTakesAPlainLoginIntoTheSealedFile) {
  std::string dir = root + "/acct";
  fs::create_directories(dir);
  fileStore plain(dir + "/credentials.json");
  ASSERT_FALSE(plain.save(login("https://a", "r1", "p@x.y")));
  ASSERT_FALSE(plain.save(login("https://b", "r2")));
  auto store = deskStoreFor(dir, settings{});
  EXPECT_EQ(store->name(), dir + "/credentials.dpapi (sealed for this user)");
  auto got = store->load("https://a");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Email, "p@x.y");
  // Moved: only the other server's login is left in the plain file.
  auto left = plain.all();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->count("https://b"));
  EXPECT_TRUE(fs::exists(dir + "/credentials.dpapi"));
  ASSERT_TRUE(store->load("https://b"));
  EXPECT_FALSE(fs::exists(dir + "/credentials.json"));
  ASSERT_FALSE(store->remove("https://a"));
  ASSERT_FALSE(store->remove("https://b"));
  EXPECT_FALSE(fs::exists(dir + "/credentials.dpapi"));

  // A sealed file that does not open loads as absent and is set aside by the next save.
  std::ofstream(dir + "/credentials.dpapi") << "VXMSEAL1garbage-garbage-garbage-garbage-garbage";
  EXPECT_TRUE(base::is(store->load("https://a").error(), errNotSignedIn));
  ASSERT_FALSE(store->save(login("https://a", "r3")));
  EXPECT_TRUE(fs::exists(dir + "/credentials.dpapi.bad"));
  EXPECT_EQ(store->load("https://a")->RefreshToken, "r3");

  EXPECT_EQ(deskStoreFor(dir, settings{.credentials = "file"})->name(), dir + "/credentials.json");
}

}  // namespace
}  // namespace vxm
