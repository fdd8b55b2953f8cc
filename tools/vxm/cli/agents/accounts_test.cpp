// Provider accounts on real files in a private home: the key files sealed, the entries of
// "accounts.json", the Accounts view and the verdict on peer calls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "agents/accounts.h"
#include "agents/groupsync.h"
#include "agents/viewcode.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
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

TEST(ViewCode, ShownFormAndKey) {
  std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  struct Case {
    std::string in, want;
  } cases[] = {
      {code, "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567"},
      {"ABCDE", "ABCD-E"},
      {"ABCD", "ABCD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(viewCodeShown(c.in), c.want) << c.in;
  std::string key = viewKey(code);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(viewKey(viewCodeShown(code)), key);
  EXPECT_EQ(viewKey("abcd efgh-ijklmnopqrstuvwxyz234567"), key);
  EXPECT_NE(viewKey("ABCDEFGHIJKLMNOPQRSTUVWXYZ234566"), key);
  EXPECT_EQ(kViewLabel.size(), 23u);
  std::string fresh = viewCodeNew();
  EXPECT_TRUE(viewCodeWellFormed(fresh)) << fresh;
  EXPECT_NE(viewCodeNew(), fresh);
}

TEST(ViewCode, SealedViewOpensOnlyWithItsCode) {
  std::string code = viewCodeNew();
  auto blob = viewSeal(code, R"({"v":1})");
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->size(), 12u + 7u + 16u);
  auto plain = viewOpen(viewCodeShown(code), *blob);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, R"({"v":1})");
  // The additional data is the label without its ":": a blob sealed by hand that way opens.
  std::string nonce(12, '\x07');
  auto byHand = base::aesGcmSeal(viewKey(code), nonce, "{}", "vexmoor-view-sealed-v1");
  ASSERT_TRUE(byHand);
  EXPECT_EQ(viewOpen(code, nonce + *byHand).value_or("x"), "{}");

  EXPECT_EQ(viewOpen(code, blob->substr(0, 11)).error().text(), "short");
  EXPECT_FALSE(viewOpen(viewCodeNew(), *blob));
  std::string changed = *blob;
  changed[14] ^= 1;
  EXPECT_FALSE(viewOpen(code, changed));
  EXPECT_FALSE(viewOpen(code, blob->substr(0, 12)));
}

TEST(ViewCode, PlainTakesFortyTopLevelAndCountsTheirSubs) {
  std::vector<otherSession> rows;
  for (int i = 0; i < 50; i++) {
    otherSession s;
    s.ID = "s" + std::to_string(i);
    s.Provider = "claude";
    s.Title = "t" + std::to_string(i);
    s.Last = 1000 + i;
    if (i == 0) s.State = "working";
    rows.push_back(s);
  }
  auto sub = [&](const std::string& id, const std::string& parent) {
    otherSession s;
    s.ID = id;
    s.Provider = "claude";
    s.Parent = parent;
    rows.push_back(s);
  };
  sub("k1", "claude:s0");
  sub("k2", "claude:s0");
  sub("k3", "claude:s45");   // its parent is not taken
  sub("k4", "claude:gone");  // a parent not listed: a top-level row, but past the first 40
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  cards.push_back(
      {{"provider", "claude"}, {"account", "me@x"}, {"config_dir", "/h/.claude"}, {"also", {"b"}}, {"used", 3}});
  auto doc = nlohmann::json::parse(viewPlain(rows, cards, "devA"));
  EXPECT_EQ(doc["v"], 1);
  EXPECT_EQ(doc["device"], "devA");
  ASSERT_EQ(doc["sessions"].size(), 40u);
  EXPECT_EQ(doc["sessions"][0]["subs"], 2);
  EXPECT_EQ(doc["sessions"][0]["state"], "working");
  EXPECT_FALSE(doc["sessions"][1].contains("subs"));
  EXPECT_FALSE(doc["sessions"][1].contains("state"));
  EXPECT_EQ(doc["sessions"][39]["title"], "t39");
  EXPECT_EQ(doc["cards"][0], nlohmann::json::parse(R"({"provider":"claude","used":3,"device":"devA"})"));
  auto none = nlohmann::json::parse(viewPlain({}, nullptr, "x"));
  EXPECT_TRUE(none["sessions"].is_array() && none["sessions"].empty());
  EXPECT_TRUE(none["cards"].is_array());
}

TEST_F(Accounts, ViewCodeOffersSettleOnOneCode) {
  auto code = viewCodeEnsure();
  ASSERT_TRUE(code);
  EXPECT_EQ(viewCodeEnsure().value_or(""), *code);
  auto [ours, at] = viewCodeGet();
  EXPECT_EQ(ours, *code);
  EXPECT_GT(at, 0);
  std::string other = viewCodeNew();
  struct Case {
    std::string name, code;
    int64_t at, gen;
    bool taken;
  } cases[] = {
      {"made later, same generation", other, at + 1, 0, false},
      {"garbled", "ABC", 0, 9, false},
      {"lower case", base::lower(other), 0, 9, false},
      {"negative generation", other, 0, -1, false},
      {"made earlier", other, at - 1, 0, true},
  };
  for (const auto& c : cases) {
    viewCodeOffer(c.code, c.at, c.gen);
    EXPECT_EQ(viewCodeGet().first == c.code, c.taken) << c.name;
  }
  // A new generation wins even when made later; an older one never does.
  auto rotated = viewCodeRotate();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(viewGen(), 1);
  viewCodeOffer(other, 0, 0);
  EXPECT_EQ(viewCodeGet().first, *rotated);
  std::string newer = viewCodeNew();
  viewCodeOffer(newer, viewCodeGet().second + 1000, 2);
  EXPECT_EQ(viewCodeGet().first, newer);
  EXPECT_EQ(viewGen(), 2);
  // Same generation and time: the one that sorts first.
  int64_t now = viewCodeGet().second;
  std::string low(32, '2'), high(32, 'Z');
  viewCodeOffer(high, now, 2);
  EXPECT_EQ(viewCodeGet().first == high, high < newer);
  viewCodeOffer(low, viewCodeGet().second, 2);
  EXPECT_EQ(viewCodeGet().first, low);
  // The key file holds the code sealed.
  std::string file = base::readFile(fileKeys::path("zezaze-view-code")).value_or("");
  EXPECT_FALSE(file.empty());
  EXPECT_EQ(file.find(low), std::string::npos);
}

TEST_F(Accounts, MergeTakesTheNewerEntryAndKeepsSignIns) {
  ASSERT_FALSE(accountSetKey("codex", "sk-local-key-0001"));
  int64_t t = accountsLoad().first["codex"].Updated;
  auto docOf = [](const std::string& text) {
    auto d = syncDocParse(text);
    EXPECT_TRUE(d) << text;
    return d.value_or(syncDoc());
  };
  // Older: only the sign-in is taken over.
  auto older = docOf(R"({"v":1,"entries":{"codex":{"provider":"codex","has_login":true,"updated":1}}})");
  auto [n1, e1] = syncMerge(older, t);
  EXPECT_FALSE(e1);
  EXPECT_EQ(n1, 1);
  EXPECT_TRUE(accountsLoad().first["codex"].HasLogin);
  EXPECT_TRUE(accountsLoad().first["codex"].HasKey);
  EXPECT_EQ(fileKeys::get("codex").value_or(""), "sk-local-key-0001");
  EXPECT_EQ(syncMerge(older, t).first, 0);

  // Newer without a key: the key file goes; the sign-in stays seen.
  std::string later = std::to_string(t + 10);
  auto removed = docOf(R"({"v":1,"entries":{"codex":{"provider":"codex","updated":)" + later + "}}}");
  EXPECT_EQ(syncMerge(removed, t).first, 1);
  EXPECT_FALSE(fileKeys::has("codex"));
  EXPECT_FALSE(accountsLoad().first["codex"].HasKey);
  EXPECT_TRUE(accountsLoad().first["codex"].HasLogin);

  // Newer with a key: stored sealed, with the list's tail; unknown providers are ignored.
  std::string later2 = std::to_string(t + 20);
  auto saved = docOf(
      R"({"v":1,"entries":{"codex":{"provider":"codex","has_key":true,"key_tail":"9876","key":"sk-remote-9876","updated":)" +
      later2 + R"(},"nosuch":{"provider":"nosuch","updated":5}}})");
  EXPECT_EQ(syncMerge(saved, t).first, 1);
  EXPECT_EQ(fileKeys::get("codex").value_or(""), "sk-remote-9876");
  EXPECT_EQ(base::readFile(fileKeys::path("codex")).value_or("").find("sk-remote"), std::string::npos);
  EXPECT_EQ(accountsLoad().first["codex"].KeyTail, "9876");
  EXPECT_EQ(accountsLoad().first.count("nosuch"), 0u);
  EXPECT_FALSE(accountsLoad().first["codex"].Enabled);

  // A bad key is not stored; the rest of the list still is.
  auto bad = docOf(R"({"v":1,"entries":{"grok":{"provider":"grok","has_key":true,"key":"a b","updated":)" + later2 +
                   R"(},"gemini":{"provider":"gemini","has_login":true,"updated":)" + later2 + "}}}");
  auto [n4, e4] = syncMerge(bad, t);
  EXPECT_EQ(n4, 1);
  EXPECT_EQ(e4.text(), "could not store the grok key: that does not look like an API key");
  EXPECT_FALSE(fileKeys::has("grok"));
  EXPECT_TRUE(accountsLoad().first["gemini"].HasLogin);

  // The far future counts as a minute ahead.
  auto future = docOf(R"({"v":1,"entries":{"agy":{"provider":"agy","updated":253402300799000}}})");
  EXPECT_EQ(syncMerge(future, t).first, 1);
  EXPECT_EQ(accountsLoad().first["agy"].Updated, t + 60000);

  auto newer = docOf(R"({"v":2,"entries":{"claude":{"provider":"claude","updated":9}}})");
  auto [n5, e5] = syncMerge(newer, t);
  EXPECT_EQ(n5, 0);
  EXPECT_EQ(e5.text(), "account list version 2 is newer than this copy of vxm");
  EXPECT_EQ(accountsLoad().first.count("claude"), 0u);

  // The list this computer sends: the key inside, the same bytes for the same facts.
  std::string bytes = syncDocEncode(syncDocBuild());
  EXPECT_EQ(syncDocEncode(syncDocBuild()), bytes);
  auto back = syncDocParse(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Entries["codex"].Key, "sk-remote-9876");
  for (const char* text :
       {"", "nope", "[]", R"({"entries":{}})", R"({"v":"1"})", R"({"v":1,"entries":[]})",
        R"({"v":1,"entries":{"codex":{"updated":"x"}}})", R"({"v":1,"view_gen":9223372036854775808})"})
    EXPECT_FALSE(syncDocParse(text)) << text;
}

}  // namespace
}  // namespace vxm
