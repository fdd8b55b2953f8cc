// The state file: what one service wrote, a service started later on the same folder reads
// back whole, a removed record stays removed, and a file it cannot read stops it at start.
#include "store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "box.h"
#include "remote_state.h"

namespace devservice {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder and a database path in it; the file itself appears with the
// first open.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir =
        fs::temp_directory_path() / ("store-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                     "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that was cut short may have left a folder of the same name, and its rows
    // would be loaded.
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / Store::kFileName).string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Records a failure and returns null rather than stopping the test, so callers assert the
  // pointer before using it.
  std::unique_ptr<Store> open() {
    auto s = Store::open(path);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }

  fs::path dir;
  std::string path;
};

// Runs three states in turn over one file: the first writes, the second reads and removes a share,
// and the third checks the removal. The box is shared by the whole process rather than held by a
// State, so it has to be emptied by hand between the first two.
TEST_F(StoreTest, WhatOneServiceKeptTheNextReadsBack) {
  State first("");
  first.withAuth([](AuthState& a) {
    a.families.push_back(
        TokenFamily{"a@x", "cli", tokenKey("vxr_1"), tokenKey("vxa_1"), 99, "", "", 0, tokenKey("vxg_1")});
    a.families.push_back(TokenFamily{"b@x", "child", tokenKey("vxr_2"), tokenKey("vxa_2"), 50, "revoked"});
    // Family 0 has "vxr_1" as its current refresh token, yet this key points at it as well.
    // Several keys for one family must survive, hence the count of 3 below.
    a.byRefresh[tokenKey("vxr_0")] = 0;
    a.byRefresh[tokenKey("vxr_1")] = 0;
    a.byAccess[tokenKey("vxa_1")] = 0;
    a.byRefresh[tokenKey("vxr_2")] = 1;
    a.byGit[tokenKey("vxg_1")] = 0;
    // The pair is the child's family, 1, then its parent's, 0.
    a.children["kf_1"] = {1, 0};
  });
  {
    Remote& rm = remoteOf(first);
    std::lock_guard lk(rm.mu);
    account& acct = rm.accounts["a@x"];
    acct.log = {nlohmann::json{{"body", "b1"}, {"sig", "s1"}}, nlohmann::json{{"body", "b2"}, {"sig", "s2"}}};
    acct.mail["dev1"] = {mailItem{3, "blob"}};
    acct.nextId["dev1"] = 4;
    acct.requests["j1"] =
        joinRequest{"j1", nlohmann::json{{"name", "gamma"}}, 10, 20, "pending", "", "127.0.0.1", "vxm", true};
    acct.requestOrder = {"j1"};
    acct.views["dev1"] = "sealed";
    rm.shares["sh1"] = shareRoute{"sh1", "a@x", "b@x", "dev1", "alpha", "terminal", "Bea", "active", 1000, 900};
  }
  {
    BoxWorld& bw = boxWorld();
    std::lock_guard lk(bw.mu);
    BoxChat c;
    c.id = "s7";
    c.name = "work";
    // Saved as busy on purpose: loading has to turn it into idle.
    c.state = "busy";
    c.turns.push_back(BoxTurn{1, "hi", "hello", "done", {}});
    bw.chats = {c};
    bw.nextChat = 8;
  }
  {
    auto s = open();
    ASSERT_TRUE(s);
    // The file is new, so this load adds nothing and only sets an empty baseline. An Error is true
    // when something failed, so ASSERT_FALSE asks for success.
    ASSERT_FALSE(s->load(first));
    ASSERT_FALSE(s->save(first));
  }
  {
    BoxWorld& bw = boxWorld();
    std::lock_guard lk(bw.mu);
    // Without this, load would append the stored chat to the one still in memory and the size
    // check would see 2.
    bw.chats.clear();
    bw.nextChat = 1;
  }

  State second("");
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->load(second));
  second.withAuth([](AuthState& a) {
    // A failed ASSERT here leaves only the lambda; the test itself goes on.
    ASSERT_EQ(a.families.size(), 2u);
    EXPECT_EQ(a.families[0].email, "a@x");
    EXPECT_EQ(a.families[0].access, tokenKey("vxa_1"));
    EXPECT_EQ(a.families[0].accessExpires, 99);
    EXPECT_EQ(a.families[0].git, tokenKey("vxg_1"));
    EXPECT_EQ(a.families[1].ended, "revoked");
    EXPECT_EQ(a.byRefresh.size(), 3u);
    EXPECT_EQ(a.byRefresh.at(tokenKey("vxr_2")), 1u);
    EXPECT_EQ(a.byGit.at(tokenKey("vxg_1")), 0u);
    EXPECT_EQ(a.children.at("kf_1"), (std::pair<size_t, size_t>{1, 0}));
  });
  {
    Remote& rm = remoteOf(second);
    std::lock_guard lk(rm.mu);
    const account& acct = rm.accounts.at("a@x");
    EXPECT_EQ(acct.log.size(), 2u);
    EXPECT_EQ(acct.log[1]["sig"], "s2");
    EXPECT_EQ(acct.mail.at("dev1").at(0).blob, "blob");
    EXPECT_EQ(acct.nextId.at("dev1"), 4);
    EXPECT_EQ(acct.requests.at("j1").state, "pending");
    EXPECT_TRUE(acct.requests.at("j1").autoOn);
    EXPECT_EQ(acct.requestOrder, std::vector<std::string>{"j1"});
    EXPECT_EQ(acct.views.at("dev1"), "sealed");
    EXPECT_EQ(rm.shares.at("sh1").deviceName, "alpha");
    EXPECT_EQ(rm.shares.at("sh1").expires, 1000);
    // A share that ends is gone after the next write, and stays gone.
    rm.shares.erase("sh1");
  }
  {
    BoxWorld& bw = boxWorld();
    std::lock_guard lk(bw.mu);
    ASSERT_EQ(bw.chats.size(), 1u);
    EXPECT_EQ(bw.chats[0].turns.at(0).reply, "hello");
    EXPECT_EQ(bw.chats[0].state, "idle") << "no turn runs in a service that just started";
    EXPECT_EQ(bw.nextChat, 8);
  }
  // Saved through the Store that did the loading: its baseline still has "sh1", and that is what
  // turns the erased share into a DELETE.
  ASSERT_FALSE(s->save(second));
  // Closes the first connection, so the third state reads through a fresh one.
  s.reset();
  State third("");
  auto again = open();
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->load(third));
  Remote& rm = remoteOf(third);
  std::lock_guard lk(rm.mu);
  EXPECT_TRUE(rm.shares.empty());
  EXPECT_EQ(rm.accounts.at("a@x").log.size(), 2u);
}

TEST_F(StoreTest, TheFileIsTheOwnersAloneAndAForeignOneIsRefused) {
  // The returned Store is a temporary, so the database is closed again by the end of this
  // statement.
  ASSERT_TRUE(open());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(path);
  std::ofstream(path) << "not a database, but long enough to look like one's first page of bytes......";
  auto s = Store::open(path);
  EXPECT_FALSE(s);
}

}  // namespace
}  // namespace devservice
