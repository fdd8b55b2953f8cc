// Provider accounts on real files in a private home: the key files sealed, the entries of
// "accounts.json", the Accounts view and the verdict on peer calls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "agents/accounts.h"
#include "base/files.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using vxmtest::writeFile;

class Accounts : public vxmtest::HomeWorld {
 protected:
  Accounts()
      : HomeWorld("vxm-accounts-", {"VEXMOOR_ZEZAZE_DIR", "CLAUDE_CONFIG_DIR", "AI_STATE_DIR", "FLEET_CLAUDE_DIRS",
                                    "VEXMOOR_WSL_EXE", "VEXMOOR_WSL_ROOT", "NPM_CONFIG_PREFIX"}) {}
  void SetUp() override {
    HomeWorld::SetUp();
    savedPath = plat::getEnv("PATH");
    plat::setEnv("PATH", "/usr/bin:/bin");
  }
  void TearDown() override {
    plat::setEnv("PATH", savedPath.c_str());
    HomeWorld::TearDown();
  }
  std::string home() const { return root + "/home"; }
  std::string state() const { return home() + "/.config/vexmoor/zezaze"; }
  nlohmann::json row(const std::string& id) {
    auto v = nlohmann::json::parse(accountsView().dump());
    for (const auto& r : v["rows"])
      if (r["id"] == id) return r;
    return {};
  }
  std::string savedPath;
};

TEST(AccountKeys, CleanKey) {
  struct Case {
    std::string in, want;  // want empty: refused
  } cases[] = {
      {" sk-abc \n", "sk-abc"},
      {"\tk\r\n", "k"},
      {"", ""},
      {"   \n", ""},
      {"a b", ""},
      {"a\tb", ""},
      {std::string("a\0b", 3), ""},
      {std::string(4096, 'k'), std::string(4096, 'k')},
      {std::string(4097, 'k'), ""},
  };
  for (const auto& c : cases) {
    auto k = cleanKey(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(k) << c.in;
      EXPECT_EQ(k.error().text(), "that does not look like an API key");
    } else {
      ASSERT_TRUE(k) << c.in;
      EXPECT_EQ(*k, c.want);
    }
  }
}

TEST_F(Accounts, SavedKeyIsSealedAndReachesOnlyAProgramWithoutSignIn) {
  ASSERT_FALSE(accountSetKey("codex", "  sk-bars-12345678 \n"));
  std::string file = state() + "/keys/codex.key";
  auto raw = base::readFile(file);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("sk-bars"), std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto text = base::readFile(accountsPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("sk-bars"), std::string::npos);
  EXPECT_EQ(fileKeys::get("codex").value_or(""), "sk-bars-12345678");

  auto r = row("codex");
  EXPECT_EQ(r["has_key"], true);
  EXPECT_EQ(r["here_key"], true);
  EXPECT_EQ(r["key_tail"], "5678");
  EXPECT_EQ(r["using"], "api key");
  EXPECT_EQ(r["signed_in"], true);
  EXPECT_EQ(r["signed_by"], "api key");
  EXPECT_EQ(accountEnv(*providerByID("codex")),
            (std::vector<std::string>{"OPENAI_API_KEY=sk-bars-12345678", "CODEX_API_KEY=sk-bars-12345678"}));

  // Signed in with its own login: the subscription stays, the key never replaces it.
  writeFile(home() + "/.codex/auth.json", "{}");
  EXPECT_TRUE(accountEnv(*providerByID("codex")).empty());
  EXPECT_EQ(row("codex")["using"], "subscription");

  // A short key keeps no tail; removing a key never saved succeeds.
  ASSERT_FALSE(accountSetKey("grok", "xai-123"));
  EXPECT_FALSE(row("grok").contains("key_tail"));
  ASSERT_FALSE(accountRemoveKey("gemini"));
  auto [entries, unofficial] = accountsLoad();
  EXPECT_FALSE(entries["gemini"].HasKey);
  EXPECT_GT(entries["gemini"].Updated, 0);
  EXPECT_FALSE(unofficial);

  auto bad = accountSetKey("nope", "sk-1234567890");
  EXPECT_EQ(bad.text(), "unknown provider \"nope\"");
  EXPECT_FALSE(fs::exists(state() + "/keys/nope.key"));
}

TEST_F(Accounts, PlainKeyFileIsTakenAndSealedDamagedOneGivesNothing) {
  writeFile(state() + "/keys/grok.key", "xai-plain-987654");
  EXPECT_EQ(fileKeys::get("grok").value_or(""), "xai-plain-987654");
  auto now = base::readFile(state() + "/keys/grok.key");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->find("xai-plain"), std::string::npos);
  EXPECT_EQ(fileKeys::get("grok").value_or(""), "xai-plain-987654");

  ASSERT_FALSE(accountSetKey("claude", "sk-ant-0123456789"));
  std::string file = state() + "/keys/claude.key";
  auto sealed = base::readFile(file);
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  damaged[damaged.size() - 1] ^= 0x55;
  writeFile(file, damaged);
  EXPECT_FALSE(fileKeys::get("claude"));
  EXPECT_TRUE(accountEnv(*providerByID("claude")).empty());
  EXPECT_FALSE(fileKeys::get("codex"));  // no file: not signed in
  EXPECT_TRUE(fileKeys::path("../etc").empty());
}

TEST_F(Accounts, ViewWithoutFileAndMalformedFileKeptAside) {
  for (const char* id : {"claude", "codex", "grok", "agy", "gemini"}) {
    auto r = row(id);
    EXPECT_EQ(r["enabled"], false) << id;
    EXPECT_EQ(r["can_call"], false) << id;
    EXPECT_EQ(r["using"], "none") << id;
    EXPECT_EQ(r["no_call"], r["name"].get<std::string>() + " is not signed in on this device");
  }
  writeFile(accountsPath(), "{\"entries\": [1,2");
  EXPECT_TRUE(accountsLoad().first.empty());
  ASSERT_FALSE(accountUpdate("codex", [](accountEntry& e) { e.Enabled = true; }));
  EXPECT_TRUE(accountsLoad().first["codex"].Enabled);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(state()))
    if (e.path().filename().string().rfind("accounts.json.bad-", 0) == 0) kept++;
  EXPECT_EQ(kept, 1);

  // A sign-in seen once is remembered; without it here the row says it is elsewhere.
  writeFile(home() + "/.grok/auth.json", "{}");
  (void)accountsDecorate(detectProvider(*providerByID("grok"), false));
  EXPECT_TRUE(accountsLoad().first["grok"].HasLogin);
  fs::remove(home() + "/.grok/auth.json");
  EXPECT_EQ(row("grok")["elsewhere"], true);

  ASSERT_FALSE(setUnofficial(true));
  EXPECT_TRUE(accountsLoad().second);
  EXPECT_TRUE(accountsLoad().first["codex"].Enabled);
}

TEST_F(Accounts, PeerAllowedFirstMatchWins) {
  const provider& codex = *providerByID("codex");
  const provider& agy = *providerByID("agy");
  accountEntry on{.Enabled = true}, off{};
  struct Case {
    const provider* row;
    accountEntry e;
    bool key, signedIn, ok;
    std::string why;
  } cases[] = {
      {&codex, on, false, false, false, "Codex is not signed in on this device"},
      {&codex, off, false, true, false, "calls to Codex are off: turn them on in Settings > Accounts"},
      {&codex, on, false, true, true, ""},
      {&agy, on, false, true, false, agy.Note},
      {&agy, on, true, false, false,
       "agy ignores GEMINI_API_KEY until its settings.json says modelProvider gemini (Google's install guide)"},
  };
  for (const auto& c : cases) {
    auto [ok, why] = peerAllowed(*c.row, c.e, c.key, c.signedIn);
    EXPECT_EQ(ok, c.ok) << c.why;
    EXPECT_EQ(why, c.why);
  }
  writeFile(home() + "/.gemini/antigravity-cli/settings.json", R"({"modelProvider":"gemini"})");
  EXPECT_TRUE(peerAllowed(agy, on, true, false).first);
  writeFile(home() + "/.gemini/antigravity-cli/settings.json", R"({"modelProvider":"vertex"})");
  EXPECT_FALSE(agyKeyMode());
}

}  // namespace
}  // namespace vxm
