// The share rules that need no connector: share lives, the life `share` passes on, the relay
// room of a code and the records of "grants.json".
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/grants.h"
#include "member.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

// Pins the local zone for one test and gives the old one back.
struct zone {
  std::string old;
  bool had;
  explicit zone(const char* tz) : had(std::getenv("TZ") != nullptr) {
    if (had) old = std::getenv("TZ");
    setenv("TZ", tz, 1);
    tzset();
  }
  ~zone() {
    if (had) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

TEST(Grants, LivesUpToThirtyDays) {
  struct row {
    std::string text;
    int64_t seconds;  // 0: refused
  } rows[] = {
      {"90m", 5400},   {"2h", 7200}, {"3d", 259200}, {"1.5d", 129600}, {"720h", 2592000}, {"30d", 2592000},
      {"1h30m", 5400}, {"3s", 3},    {"721h", 0},    {"31d", 0},       {"0", 0},          {"0s", 0},
      {"-1h", 0},      {"abc", 0},   {"", 0},        {"2", 0},         {"h", 0},          {"1.5x", 0},
  };
  for (const auto& r : rows) {
    auto life = parseGrantLife(r.text);
    if (r.seconds == 0) {
      ASSERT_FALSE(life) << r.text;
      EXPECT_EQ(life.error().text(), "--for takes a time such as 90m, 2h or 3d, at most 30 days") << r.text;
    } else {
      ASSERT_TRUE(life) << r.text;
      EXPECT_EQ(life->count(), r.seconds) << r.text;
    }
  }
}

TEST(Grants, ShareLifeFromForOrUntil) {
  zone pinned("America/New_York");
  // 2026-03-10 15:00:00 in New York (EDT, UTC-4).
  auto now = std::chrono::system_clock::from_time_t(1773169200);
  struct row {
    std::string forText, until;
    bool hasFor, hasUntil;
    std::string want, error;
  } rows[] = {
      {"2h", "", true, false, "2h", ""},
      // Today means its last second, local time: 8 h 59 min 59 s from 15:00.
      {"", "2026-03-10", false, true, "32399s", ""},
      {"", "2026-03-11", false, true, "118799s", ""},
      {"", "2026-03-10T20:00:00Z", false, true, "3600s", ""},
      {"", "2026-03-10T17:00:00-04:00", false, true, "7200s", ""},
      {"", "2026-03-09", false, true, "", "--until is in the past"},
      {"", "2001-01-01", false, true, "", "--until is in the past"},
      {"", "tomorrow", false, true, "", "--until: try 2026-11-30"},
      {"", "2026-02-30", false, true, "", "--until: try 2026-11-30"},
      {"1h", "2026-03-11", true, true, "",
       "say how long: --for 1h, --for 1d, or --until 2026-11-30. A share always ends"},
      {"", "", false, false, "", "say how long: --for 1h, --for 1d, or --until 2026-11-30. A share always ends"},
  };
  for (const auto& r : rows) {
    auto life = parseShareLife(now, r.forText, r.until, r.hasFor, r.hasUntil);
    if (!r.error.empty()) {
      ASSERT_FALSE(life) << r.until;
      EXPECT_EQ(life.error().text(), r.error) << r.until;
    } else {
      ASSERT_TRUE(life) << r.until << ": " << life.error().text();
      EXPECT_EQ(*life, r.want) << r.until;
    }
  }
  // More than 30 days ahead passes here and is refused by the life check that follows.
  auto far = parseShareLife(now, "", "2026-05-01", false, true);
  ASSERT_TRUE(far);
  EXPECT_FALSE(parseGrantLife(*far));
}

TEST(Grants, TheRoomHidesTheCode) {
  std::string room = grantRoom("23456789ABCDEFGH");
  EXPECT_EQ(room.size(), 32u);
  EXPECT_EQ(room, base::lower(room));
  EXPECT_NE(room, grantRoom("23456789ABCDEFGJ"));
  // Neither the pairing key's bytes nor the code itself.
  EXPECT_NE(room, base::encodeHex(pairingKey("23456789ABCDEFGH").substr(0, 16)));
  EXPECT_EQ(room.find("23456789"), std::string::npos);
}

TEST(Grants, RecordsThatDoNotParseAreNoShares) {
  std::string noise = base::encodeBase64(std::string(32, '\x01'));
  std::string good = R"({"id":"0123456789abcdef01234567","key":"k","noise":")" + noise +
                     R"(","name":"d","scope":"shell","expires":200,"by":"m","created":5})";
  struct row {
    std::string text;
    size_t count;
  } rows[] = {
      {"[" + good + "]", 1},
      {"[" + good + "," + good + "]", 2},
      {"", 0},
      {"{}", 0},
      {"[{\"id\":", 0},
      {"[" + good + ",{\"id\":7}]", 1},
      {R"([{"id":"x","noise":"@@"}])", 0},
      {R"([{"id":"x","expires":"soon"}])", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(parseGrants(r.text).size(), r.count) << r.text;
  auto list = parseGrants("[" + good + "]");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Noise, std::string(32, '\x01'));
  EXPECT_EQ(list[0].json().dump(), base::jsonParseOrdered(good)->dump());
  // Only shares ending after the moment, oldest made first.
  rcGrant older = list[0], newer = list[0], gone = list[0];
  older.Created = 1;
  newer.Created = 9;
  gone.Expires = 100;
  auto live = liveGrants({newer, gone, older}, 100);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].Created, 1);
  EXPECT_EQ(live[1].Created, 9);
}

TEST(Grants, EveryScopeReachesOnlyTheSessionsItStarted) {
  const std::string share = "0123456789abcdef01234567";
  auto owner = [&](const std::string& id) -> std::optional<std::string> {
    if (id == "p1") return std::string();  // a member's
    if (id == "p2") return share;
    if (id == "p3") return std::string("89abcdef0123456789abcdef");
    return std::nullopt;
  };
  for (const char* scope : {"sessions", "shell"}) {
    groupDevice d;
    d.Grant = share;
    d.Scope = scope;
    for (const char* id : {"p1", "p3", "p4", "t1"}) {
      rcRequest req;
      req.svc = "term";
      req.id = id;
      auto err = grantRule(d, req, owner);
      ASSERT_TRUE(err) << scope << " " << id;
      EXPECT_EQ(err.text(), "that session is not shared with you") << scope << " " << id;
    }
    rcRequest mine;
    mine.svc = "term";
    mine.id = "p2";
    EXPECT_FALSE(grantRule(d, mine, owner)) << scope;
    // A new one starts in the share's home whatever folder it names.
    rcRequest fresh;
    fresh.svc = "term";
    fresh.New = true;
    fresh.cwd = "/root";
    fresh.argv = {"/bin/sh"};
    EXPECT_FALSE(grantRule(d, fresh, owner)) << scope;
    EXPECT_EQ(fresh.cwd, "") << scope;
    EXPECT_EQ(fresh.Home, grantHome(share)) << scope;
    EXPECT_EQ(fresh.argv.empty(), std::string(scope) == "sessions") << scope;
  }
}

TEST(Grants, OnlyHexIdsNameAHome) {
  EXPECT_TRUE(grantIDValid("0123456789abcdef01234567"));
  for (const char* bad : {"0123456789abcdef0123456", "0123456789ABCDEF01234567", "../../../../../../../etc",
                          "0123456789abcdef0123456g", ""})
    EXPECT_FALSE(grantIDValid(bad)) << bad;
}

}  // namespace
}  // namespace vxm
