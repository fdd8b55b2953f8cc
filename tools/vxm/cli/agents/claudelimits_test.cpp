#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/claudeslots.h"
#include "base/files.h"
#include "base/text.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "harness/process.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/sysinfo.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vxmtest::writeFile;

class ClaudeLimits : public vxmtest::HomeWorld {
 protected:
  ClaudeLimits()
      : HomeWorld("vxm-limits-", {"CLAUDE_CONFIG_DIR", "VEXMOOR_WSL_EXE", "VEXMOOR_WSL_ROOT", "VEXMOOR_NO_WSL",
                                  "AI_STATE_DIR", "VEXMOOR_XD_DIR", "FLEET_CLAUDE_DIRS"}) {}
  void SetUp() override {
    HomeWorld::SetUp();
    plat::setEnv("AI_STATE_DIR", root + "/ai");
    plat::setEnv("VEXMOOR_XD_DIR", root + "/xd");
    fs::create_directories(root + "/ai");
  }
  std::string read(const std::string& path) { return base::readFile(path).value_or("<missing>"); }
};

json synthetic(const std::string& uuid, const std::string& text, const std::string& ts = "2026-03-05T09:30:00Z") {
  return {{"type", "assistant"},
          {"uuid", uuid},
          {"timestamp", ts},
          {"isApiErrorMessage", true},
          {"message", {{"model", "<synthetic>"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}
json person(const std::string& text) {
  return {{"type", "user"}, {"timestamp", "2026-03-05T09:31:00Z"}, {"message", {{"content", text}}}};
}
json reply(const std::string& text) {
  return {{"type", "assistant"},
          {"timestamp", "2026-03-05T09:32:00Z"},
          {"message", {{"model", "claude-x"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}

TEST_F(ClaudeLimits, TheLastDecidingLineOfATranscriptTellsALimit) {
  const json limit = synthetic("u-1", "Claude AI usage limit reached|1772700000");
  struct row {
    std::string name;
    std::vector<std::string> lines;
    std::string id;
  } rows[] = {
      {"a synthetic limit", {person("go").dump(), limit.dump()}, "u-1"},
      {"the person spoke after it", {limit.dump(), person("again").dump()}, ""},
      {"a real reply after it", {limit.dump(), reply("done").dump()}, ""},
      {"meta and other kinds are passed over",
       {limit.dump(), json{{"type", "user"}, {"isMeta", true}}.dump(), json{{"type", "summary"}}.dump(), "", "junk",
        "\x01\x02{"},
       "u-1"},
      {"a line with a wrong type is skipped whole",
       {limit.dump(), json{{"type", "user"}, {"uuid", 7}}.dump(), json{{"type", 3}}.dump()},
       "u-1"},
      {"a rate-limit error without the words",
       {json{{"type", "assistant"},
             {"uuid", "u-2"},
             {"timestamp", "2026-03-05T09:30:00Z"},
             {"error", "rate_limit"},
             {"isApiErrorMessage", true}}
            .dump()},
       "u-2"},
      {"a synthetic message about something else", {synthetic("u-3", "Request interrupted").dump()}, ""},
      {"a 429", {synthetic("u-4", "API Error: 429 too many").dump()}, "u-4"},
      {"no uuid: time and text",
       {synthetic("", "You've hit your session limit").dump()},
       "2026-03-05T09:30:00Z|You've hit your session limit"},
      {"an empty file", {}, ""},
  };
  for (const auto& r : rows) {
    std::string path = root + "/t.jsonl", body;
    for (const auto& l : r.lines) body += l + "\n";
    writeFile(path, body);
    limitHit hit = claudeLimitHit(path);
    EXPECT_EQ(hit.id, r.id) << r.name;
    if (!r.id.empty()) EXPECT_EQ(hit.at, 1772703000) << r.name;
  }
  EXPECT_EQ(claudeLimitHit("").id, "");
  EXPECT_EQ(claudeLimitHit(root + "/none.jsonl").id, "");
  // Only the last 256 KiB are read: a 10 MiB line before the limit is cut and skipped.
  std::string big = "{\"type\":\"user\",\"message\":{\"content\":\"" + std::string(10 << 20, 'x') + "\"}}\n";
  writeFile(root + "/big.jsonl", big + limit.dump() + "\n");
  EXPECT_EQ(claudeLimitHit(root + "/big.jsonl").id, "u-1");
}

TEST_F(ClaudeLimits, WhenALimitLifts) {
  const int64_t now = 1767787200;  // 2026-01-07T12:00:00Z
  EXPECT_EQ(limitUntil("Claude AI usage limit reached|1767790800", now), 1767790800);
  EXPECT_EQ(limitUntil("Claude AI usage limit reached|" + std::to_string(now + 9 * 86400), now), now + 5 * 3600)
      << "nine days ahead falls through";
  EXPECT_EQ(limitUntil("claude ai usage LIMIT REACHED|1767790800", now), now + 5 * 3600) << "the stamp's case matters";
  EXPECT_EQ(limitUntil("You've hit your weekly limit", now), now + 86400);
  EXPECT_EQ(limitUntil("You've hit your limit", now), now + 5 * 3600);
  EXPECT_EQ(limitUntil("Limit resets Jan 5 at 9am", now), now + 5 * 3600) << "last year's date, next year too far";
  EXPECT_EQ(limitUntil("Limit resets Jan 5 at 9am weekly", now), now + 86400);

  // "resets 3pm": the next 15:00 local time.
  int64_t at = limitUntil("5-hour limit reached · resets 3pm", now);
  EXPECT_GT(at, now);
  EXPECT_LE(at, now + 86400);
  std::tm tm{};
  ASSERT_TRUE(plat::localTime(static_cast<std::time_t>(at), tm));
  EXPECT_EQ(tm.tm_hour, 15);
  EXPECT_EQ(tm.tm_min, 0);
  at = limitUntil("resets 12:30am", now);
  ASSERT_TRUE(plat::localTime(static_cast<std::time_t>(at), tm));
  EXPECT_EQ(tm.tm_hour, 0);
  EXPECT_EQ(tm.tm_min, 30);

  // A named zone's calendar, whatever the local one: 16:00 in New York on Jan 7 gives 15:00
  // there the next day; a zone that is none here reads as local time.
  const int64_t ny16 = 1767819600;  // 2026-01-07T21:00:00Z
  EXPECT_EQ(limitUntil("resets 3pm (America/New_York)", ny16), 1767902400);
  EXPECT_EQ(limitUntil("resets Jan 8 at 9:15am ( America/New_York )", ny16), 1767881700);
  EXPECT_EQ(limitUntil("resets 3pm (Mars/Olympus)", ny16), limitUntil("resets 3pm", ny16));
  EXPECT_EQ(limitUntil("resets 3pm (../../etc/passwd)", ny16), limitUntil("resets 3pm", ny16));

  EXPECT_EQ(limitKind("Weekly limit reached"), "weekly");
  EXPECT_EQ(limitKind("5-hour limit reached"), "5h");
  EXPECT_EQ(contentText(json("plain")), "plain");
  EXPECT_EQ(contentText(json::parse(R"([{"text":"a"},{"type":"image"},{"text":"b"}])")), "a  b");
  EXPECT_EQ(contentText(json(5)), "");
}

TEST_F(ClaudeLimits, AMarkNeverShortensALimitAndForgetsOldOnes) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  writeFile(root + "/xd/claude-limits.json",
            json{{"gone@x.test", {{"until", now - 2 * 86400}, {"at", now - 3 * 86400}}}}.dump());
  acctSlot work{"work", "/w", "/w", "Work@X.test", ""};
  acctLimitMark(now + 3600, "limit reached", work);
  acctLimitMark(now + 60, "earlier", work);
  json l = json::parse(read(root + "/xd/claude-limits.json"));
  EXPECT_FALSE(l.contains("gone@x.test")) << l;
  EXPECT_EQ(l["work@x.test"]["until"], now + 3600);
  EXPECT_EQ(l["work@x.test"]["why"], "limit reached");
  EXPECT_EQ(read(root + "/ai/acct-limited/work"), std::to_string(now + 3600) + "\n");
  EXPECT_EQ(fs::status(root + "/xd/claude-limits.json").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  acctSlot odd{"../x", "/o", "/o", "", ""};
  acctLimitMark(now + 60, "", odd);
  EXPECT_TRUE(json::parse(read(root + "/xd/claude-limits.json")).contains("dir::../x"));
  EXPECT_FALSE(fs::exists(root + "/ai/x")) << "an invalid name never names a file";
  EXPECT_EQ(acctRoomOf(acctLimitsLoad(), now, work).Until, now + 3600);
}

TEST_F(ClaudeLimits, AConversationMovesWithItsSideFilesAndNoCredentials) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  std::string from = root + "/from", to = root + "/to", cwd = "/home/me/my proj é";
  std::string key = "-home-me-my-proj---";
  writeFile(from + "/projects/" + key + "/" + sid + ".jsonl", person("hi").dump() + "\n");
  writeFile(from + "/projects/other/" + sid + ".jsonl", person("elsewhere").dump() + "\n");
  EXPECT_EQ(transcriptIn(from, cwd, sid), from + "/projects/" + key + "/" + sid + ".jsonl");
  EXPECT_EQ(transcriptIn(from, "/nowhere", sid), from + "/projects/" + key + "/" + sid + ".jsonl");
  EXPECT_EQ(transcriptIn(from, cwd, ""), "");
  EXPECT_EQ(transcriptIn("", cwd, sid), "");

  writeFile(from + "/file-history/" + sid + "/a/one", "new");
  writeFile(from + "/file-history/" + sid + "/two", "new");
  writeFile(to + "/file-history/" + sid + "/two", "kept");
  writeFile(from + "/todos/" + sid + "-agent.json", "[1]");
  writeFile(to + "/todos/" + sid + "-agent.json", "[0]");
  writeFile(from + "/todos/other.json", "[2]");
  writeFile(from + "/.credentials.json", "secret");
  ASSERT_FALSE(acctMoveSessionFiles(transcriptIn(from, cwd, sid), from, to, sid));
  EXPECT_EQ(read(to + "/projects/" + key + "/" + sid + ".jsonl"), person("hi").dump() + "\n");
  EXPECT_EQ(read(to + "/file-history/" + sid + "/a/one"), "new");
  EXPECT_EQ(read(to + "/file-history/" + sid + "/two"), "kept");
  EXPECT_EQ(read(to + "/todos/" + sid + "-agent.json"), "[1]");
  EXPECT_FALSE(fs::exists(to + "/todos/other.json"));
  EXPECT_FALSE(fs::exists(to + "/.credentials.json"));
  EXPECT_EQ(acctMoveSessionFiles("", from, to, sid).text(), "no transcript");
}

TEST_F(ClaudeLimits, AnotherLauncherIsAskedAtOnceNotAnsweredFromTheLastList) {
  // One launcher's distributions, then another's within the minute the list is kept.
  auto homesOf = [&](const std::string& name, const std::string& distro) {
    plat::setEnv("VEXMOOR_WSL_ROOT", root + "/wsl-" + name);
    plat::setEnv("VEXMOOR_WSL_EXE", vxmtest::fakeWslLauncher(root + "/wslbin-" + name));
    vxmtest::wslDistro(root + "/wsl-" + name, distro);
    return wslHomes();
  };
  auto first = homesOf("a", "Arch");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Distro, "Arch");
  auto second = homesOf("b", "Deb");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Distro, "Deb");
}

TEST_F(ClaudeLimits, TheSlotsOfARunningDistribution) {
  std::string wslRoot = root + "/wsl";
  plat::setEnv("VEXMOOR_WSL_ROOT", wslRoot);
  plat::setEnv("VEXMOOR_WSL_EXE", vxmtest::fakeWslLauncher(root + "/wslbin"));
  std::string home = vxmtest::wslDistro(wslRoot, "Deb");
  vxmtest::wslDistro(wslRoot, "Off");
  writeFile(wslRoot + "/Off/.stopped", "");
  auto mail = [](const std::string& m) { return json{{"oauthAccount", {{"emailAddress", m}}}}.dump(); };
  writeFile(home + "/.claude.json", mail("me@x.test"));
  writeFile(home + "/.claude-accounts/work/.claude.json", mail("work@x.test"));
  writeFile(home + "/.claude-accounts/-skip/.claude.json", mail("skip@x.test"));
  writeFile(home + "/.claude-accounts/bare/settings.json", "{}");
  writeFile(home + "/.claude-accounts/file", mail("file@x.test"));

  auto slots = acctSlotsWSL("deb");
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].Name, "default");
  EXPECT_EQ(slots[0].Cfg, "");
  EXPECT_EQ(slots[0].Email, "me@x.test");
  EXPECT_EQ(slots[0].WSL, "Deb");
  EXPECT_EQ(fs::path(slots[0].Local).lexically_normal(), fs::path(home + "/.claude").lexically_normal());
  EXPECT_EQ(slots[1].Name, "work");
  EXPECT_EQ(slots[1].Cfg, "/home/me/.claude-accounts/work");
  EXPECT_EQ(slots[1].Email, "work@x.test");
  EXPECT_EQ(acctKey(slots[1]), "work@x.test");
  EXPECT_TRUE(acctSlotsWSL("Off").empty());
  EXPECT_TRUE(acctSlotsWSL("Nope").empty());
}

}  // namespace
}  // namespace vxm
