// The social commands' read queries, the sidebar's rows and sections, and usage's card.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ask.h"
#include "base/codec.h"
#include "base/io.h"
#include "base/json.h"
#include "bug.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "service/service.h"
#include "sidebar.h"
#include "svc.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

// Checks the social read query, the sidebar's text form and the usage card on literal input,
// without a client or any request. The sidebar tests decode small JSON layouts with decodeLayout
// and compare what sbLine and sidebarText give, so they cover reading and printing together.
// Expected strings are mostly exact, so a change in spacing, separators or the order of facts
// shows up here.
TEST(SocialSyntax, ReadQueriesAndClipping) {
  struct Case {
    args_t args;
    std::string query;  // empty: a usage error
  } cases[] = {
      {{}, "limit=50"},
      {{"--limit", "500"}, "limit=500"},
      {{"--since", "0"}, "limit=50&since=0"},
      {{"--since", "id:42"}, "limit=50&since=id%3A42"},
      {{"--since", "unix:1700000000", "--before", "9"}, "before=9&limit=50&since=unix%3A1700000000"},
      {{"--limit", "0"}, ""},
      {{"--limit", "501"}, ""},
      {{"--limit", "x"}, ""},
      {{"--before", "0"}, ""},
      {{"--since", "unix:"}, ""},
      {{"--since", "-1"}, ""},
      {{"--limit"}, ""},
      {{"--before", "99999999999999999999"}, ""},
  };
  for (const auto& c : cases) {
    auto q = socialReadQuery(parseSocialArgs(c.args));
    if (c.query.empty()) {
      ASSERT_FALSE(q) << c.args.size();
      // Each refused query must be a usage error with exit code 2, not a failure of the service.
      EXPECT_EQ(exitCodeOf(q.error()).first, 2);
      EXPECT_NE(q.error().text().find("use --limit 1..500, --before ID, --since ID|UNIX"), std::string::npos);
    } else {
      ASSERT_TRUE(q) << q.error().text();
      // The keys come out in alphabetical order, whatever the order of the options: --since before
      // --before still gives before, limit, since.
      EXPECT_EQ(encodeQuery(*q), c.query);
    }
  }
  // Here the dots come on top of the limit, so 150 characters clip to 103; exactly 100 stay as
  // they are.
  EXPECT_EQ(socialClipLine(std::string(150, 'x'), 100), std::string(100, 'x') + "...");
  EXPECT_EQ(socialClipLine(std::string(100, 'x'), 100), std::string(100, 'x'));
  EXPECT_EQ(socialClipLine("a\nb", 100), "a b");
  // Words after "--" are neither options nor positionals.
  auto a = parseSocialArgs({"remove", "--", "alice"});
  EXPECT_EQ(a.pos, (args_t{"remove"}));
}

TEST(Sidebar, AgesAndRows) {
  struct Case {
    int64_t diff;
    std::string want;
  } ages[] = {{59, "now"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {86400, "1d"}, {-5, "now"}};
  // Each pair sits on either side of a change of unit, and -5 is a time in the future.
  for (const auto& a : ages) EXPECT_EQ(sbAgo(1000000, 1000000 - a.diff), a.want) << a.diff;
  EXPECT_EQ(sbAgo(1000000, 0), "");

  // Wraps one row in a layout of one section, so the row passes through the real decoder before it
  // is printed.
  auto line = [](const char* row) {
    auto l = decodeLayout(json{{"sections", {{{"items", {json::parse(row)}}}}}});
    EXPECT_TRUE(l) << row;
    return l ? sbLine(l->Sections[0].Items[0], 1000000) : std::string();
  };
  // The blank label gives way to the title, and the unknown status leaves no fact.
  EXPECT_EQ(line(R"({"label":"  ","title":"x","status":"odd","id":"5"})"), "x  []  5");
  // A group shows neither its agent nor its ID.
  EXPECT_EQ(line(R"({"type":"group","label":"G","n":3,"agent":"a","id":"g1"})"), "G  [3 in it]");
  EXPECT_EQ(line(R"({"type":"group","label":"G","n":0})"), "G  []");
  EXPECT_EQ(line(R"({"label":"c","agents":["a","b"],"agent":"z","id":"1"})"), "c  [a, then b]  1");
  EXPECT_EQ(line(R"({"label":"c","kind":"vxm","agent":"z","id":"1"})"), "c  []  1");
  EXPECT_EQ(line(R"({"label":"c","agent":"z","tag":"z","id":"1"})"), "c  [z]  1");
  // Fixes the order of all the facts at once. The age is 1000000 - 999880 = 120 seconds, hence 2m.
  EXPECT_EQ(line(R"({"label":"c","status":"needs","kids_total":2,"kids_working":1,"unread":4,"pinned":true,
      "tag":"t","at":999880,"id":"1"})"),
            "c  [needs you · 2 under it, 1 working · 4 unread · pinned · t · 2m]  1");
  // The two control characters are gone from the output, while the printable text around them
  // stays.
  EXPECT_EQ(line(R"({"label":"\u001b]0;x\u0007c","id":"1"})"), "]0;xc  []  1");
  // One field of the wrong type deep in a row fails the whole layout.
  EXPECT_FALSE(decodeLayout(json::parse(R"({"sections":[{"items":[{"unread":"x"}]}]})")));
}

TEST(Sidebar, SectionsFoldAtTheirCap) {
  json items = json::array();
  for (int i = 1; i <= 10; i++) items.push_back({{"label", "r" + std::to_string(i)}, {"id", std::to_string(i)}});
  // cap is a json value so that a case can pass null as well as a number.
  auto text = [&](json cap, bool all, const char* more) {
    auto l = decodeLayout(
        json{{"chips", {{{"label", "x"}, {"n", 0}}}},
             {"sections", {{{"label", "Recent"}, {"n", 10}, {"cap", cap}, {"more", more}, {"items", items}}}}});
    EXPECT_TRUE(l);
    return sidebarText("as a@b (x)", 0, json::object(), all, *l);
  };
  std::string three = text(3, false, "");
  EXPECT_NE(three.find("nothing needs you, nothing running\n"), std::string::npos);
  // Ten rows with a cap of 3 leave 7 folded, and an empty "more" prints as "folded".
  EXPECT_NE(three.find("  r3  []  3\n  ... 7 more (folded; vxm sidebar --all)\n"), std::string::npos) << three;
  EXPECT_EQ(three.find("r4"), std::string::npos);
  EXPECT_NE(text(3, false, "older").find("... 7 more (older; vxm sidebar --all)"), std::string::npos);
  // Three ways to keep every row: --all over a cap of 3, a cap of 12 above the ten rows, and a
  // null cap.
  for (auto [cap, all] : {std::pair<json, bool>{3, true}, {12, false}, {nullptr, false}}) {
    std::string t = text(cap, all, "");
    EXPECT_NE(t.find("r10"), std::string::npos);
    EXPECT_EQ(t.find("more ("), std::string::npos);
  }
}

TEST(Usage, RowsAndWidths) {
  auto t = usageText(json::parse(R"({"card_title":"March","card_line":"Free",
      "lines":{"credits":"5","days":"3 days","box":"1h"},"rows":[{"label":"abc","amount":"1"},{"label":"seventy","amount":"2"}],
      "page_url":"https://x/plan"})"));
  ASSERT_TRUE(t);
  // In the first table the values start after 13 columns, even where the label or value is empty.
  // In the second the width follows the longest label: "seventy" is 7, plus two spaces, so "abc"
  // is padded to 9.
  EXPECT_EQ(*t,
            "March\nFree\n\n"
            "Credits      5\n             3 days\nBox time     1h\nStorage      \nChat files   \n             \n"
            "\nWhat it went on\nabc      1\nseventy  2\n\nPlan and payment: https://x/plan\n");
  // The split goes on a line of its own under the model, with a blank label in the same 13
  // columns.
  auto model = usageText(json::parse(R"({"lines":{"model":"m","model_split":"s"}})"));
  ASSERT_TRUE(model);
  EXPECT_NE(model->find("Claude       m\n             s\n"), std::string::npos);
  // A number where text is expected is refused, not converted.
  EXPECT_FALSE(usageText(json::parse(R"({"lines":{"credits":5}})")));
}

}  // namespace
}  // namespace vxm
