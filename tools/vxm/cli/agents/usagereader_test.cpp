#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agents/peers.h"
#include "agents/providers.h"
#include "base/files.h"
#include "core/client.h"
#include "agents/usage.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

class UsageReader : public ::testing::Test {
 public:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/usagereader-").value_or("");
    ASSERT_FALSE(dir.empty());
    ai = dir + "/ai-state";
    accts = dir + "/home/.claude-accounts";
    fs::create_directories(ai);
    fs::create_directories(accts);
  }
  void TearDown() override { fs::remove_all(dir); }
  void signIn(const std::string& name, bool signedIn = true) {
    fs::create_directories(accts + "/" + name);
    std::string state = signedIn ? R"({"oauthAccount":{"emailAddress":")" + name + R"(@x.test"}})" : "{}";
    ASSERT_FALSE(base::writeFileAtomic(accts + "/" + name + "/.claude.json", state));
  }
  void reading(const std::string& name, double h5, double d7, int64_t d7Reset = 0) {
    nlohmann::json week = {{"utilization", d7}};
    if (d7Reset) week["resetsAt"] = d7Reset;
    fs::create_directories(ai + "/acct-usage");
    ASSERT_FALSE(
        base::writeFileAtomic(ai + "/acct-usage/" + name + ".json",
                              nlohmann::json{{"five_hour", {{"utilization", h5}}}, {"seven_day", week}}.dump()));
  }
  /// The reader's "pick": (exit code, last line).
  std::pair<int, std::string> pick() {
    auto where = aiDir(dir + "/state");
    EXPECT_TRUE(where.has_value());
    std::string py = findPython();
    EXPECT_FALSE(py.empty());
    shortRun r = runShortWith(py, {*where + "/ai", "pick"}, std::chrono::seconds(60),
                              {"HOME=" + dir + "/home", "AI_STATE_DIR=" + ai, "PATH=" + plat::getEnv("PATH")});
    return {r.code, lastLine(r.output)};
  }
  std::string dir, ai, accts;
};

TEST_F(UsageReader, PicksTheSignInWithMostRoom) {
  const int64_t now = std::time(nullptr), day = 86400;
  struct Case {
    const char* name;
    std::function<void(UsageReader&)> setup;
    int code;
    std::string want;
  } cases[] = {
      {"no readings: the first signed-in one in list order", [](UsageReader&) {}, 0, "work"},
      {"readings without resets: the lower use in the fuller window",
       [](UsageReader& u) {
         u.reading("work", 0.5, 0.25);
         u.reading("spare", 0.1, 0.3);
       },
       0, "spare"},
      {"the weekly room that would go unused at the rate used so far",
       [&](UsageReader& u) {
         u.reading("work", 0.1, 0.3, now + day);       // a slow week, ending tomorrow
         u.reading("spare", 0.1, 0.2, now + 6 * day);  // a fast start that runs out
       },
       0, "work"},
      {"a limit marker ahead passes the sign-in over",
       [&](UsageReader& u) {
         fs::create_directories(u.ai + "/acct-limited");
         ASSERT_FALSE(base::writeFileAtomic(u.ai + "/acct-limited/work", std::to_string(now + 3600) + "\n"));
       },
       0, "spare"},
      {"a limit marker passed counts for nothing",
       [&](UsageReader& u) {
         fs::create_directories(u.ai + "/acct-limited");
         ASSERT_FALSE(base::writeFileAtomic(u.ai + "/acct-limited/work", std::to_string(now - 60) + "\n"));
       },
       0, "work"},
      {"a reset already passed counts the window as unused",
       [&](UsageReader& u) {
         u.reading("work", 0.95, 0.2);
         u.reading("spare", 0.95, 0.2);
         ASSERT_FALSE(
             base::writeFileAtomic(u.ai + "/acct-usage/spare.json",
                                   nlohmann::json{{"five_hour", {{"utilization", 0.95}, {"resetsAt", now - 10}}},
                                                  {"seven_day", {{"utilization", 0.2}}}}
                                       .dump()));
       },
       0, "spare"},
      {"every one at 90 % or more: none",
       [](UsageReader& u) {
         u.reading("work", 0.9, 0.1);
         u.reading("spare", 0.2, 0.95);
       },
       1, ""},
      {"readings of the wrong types are no readings",
       [](UsageReader& u) {
         ASSERT_FALSE(base::writeFileAtomic(u.ai + "/acct-usage/work.json", R"({"five_hour":{"utilization":"x"}})"));
         ASSERT_FALSE(base::writeFileAtomic(u.ai + "/acct-usage/spare.json", "[1,"));
       },
       0, "work"},
  };
  for (const auto& c : cases) {
    fs::remove_all(ai);
    fs::create_directories(ai + "/acct-usage");
    ASSERT_FALSE(base::writeFileAtomic(ai + "/ACCOUNTS", "work\nspare\nold\n"));
    signIn("work");
    signIn("spare");
    signIn("old", false);
    c.setup(*this);
    auto [code, line] = pick();
    EXPECT_EQ(code, c.code) << c.name;
    if (c.code == 0) EXPECT_EQ(line, c.want) << c.name;
  }
}

TEST_F(UsageReader, TheProgramsAreWrittenAgainWhenTheyDiffer) {
  auto first = aiDir(dir + "/state");
  ASSERT_TRUE(first.has_value());
  auto good = base::readFile(*first + "/ai");
  ASSERT_TRUE(good.has_value());
  ASSERT_FALSE(base::writeFileAtomic(*first + "/ai", "print('someone else')\n"));
  ASSERT_TRUE(aiDir(dir + "/state").has_value());
  EXPECT_EQ(base::readFile(*first + "/ai").value_or(""), *good);
  EXPECT_EQ(fs::status(*first + "/ai").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace vxm
