// The approval cards' syntaxes and their text, without a service.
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

TEST(AskSyntax, Choices) {
  auto ok = parseAskChoice("k=Pick one:b:a=Alpha|b");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(base::jsonEncode(choiceJSON(*ok)),
            R"({"key":"k","label":"Pick one","rec":"b","options":[{"v":"a","label":"Alpha"},{"v":"b","label":"b"}]})");
  auto spaced = parseAskChoice(" env = Where : prod :prod=Production| stage |=dropped");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->Key, "env");
  EXPECT_EQ(spaced->Rec, "prod");
  ASSERT_EQ(spaced->Options.size(), 2u);
  EXPECT_EQ(spaced->Options[1].V, "stage");
  struct Bad {
    std::string in, err;
  } bad[] = {
      {"nokey", "--choice \"nokey\": KEY=LABEL:REC:v1=Label|v2=Label"},
      {"k=label only", "--choice \"k=label only\": KEY=LABEL:REC:v1=Label|v2=Label"},
      {"k=x:y", "--choice \"k=x:y\": KEY=LABEL:REC:v1=Label|v2=Label"},
      {"k=x:y:a=1", "--choice k: at least two options"},
  };
  for (const auto& b : bad) {
    auto r = parseAskChoice(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().text(), b.err);
  }
}

TEST(AskSyntax, DurationsAndServerWaits) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"7d", 604800s}, {"90m", 5400s}, {"5", 5s}, {"0", 0s}, {"1h30m", 5400s}, {"2.5h", 9000s}, {"250ms", 250ms},
  };
  for (const auto& c : cases) {
    auto d = parseAskDuration(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  for (const char* bad : {"", "x", "7days", "d", "1.5d", "10 m", "m5", "1..5s"})
    EXPECT_FALSE(parseAskDuration(bad)) << bad;
  EXPECT_EQ(askWaitText(600s), "10m0s");
  EXPECT_EQ(askWaitText(604800s), "168h0m0s");
  EXPECT_EQ(askWaitText(45s), "45s");
  EXPECT_EQ(askServerWait(24900ms), 24);
  EXPECT_EQ(askServerWait(1500ms), 1);
  EXPECT_EQ(askServerWait(30s), 25);
  EXPECT_EQ(askServerWait(-3s), 1);
}

TEST(AskCard, TextOfAnAnsweredCard) {
  askCard card;
  ASSERT_FALSE(decodeCard(card, json::parse(R"({"id":"ap_1","state":"approved","head":"Deploy?",
      "answer":{"choices":{"env":"stage"},"changed":["env"],"comment":"not prod"},"result":"\u001b[1mok"})")));
  EXPECT_EQ(cardText(card), "ap_1  approved  Deploy?\n  env=stage (changed)\n  comment: not prod\n  result: [1mok\n");
  // A later reply without a member keeps what the earlier one said; a wrong type is an error.
  ASSERT_FALSE(decodeCard(card, json::parse(R"({"state":"done"})")));
  EXPECT_EQ(card.Head, "Deploy?");
  EXPECT_TRUE(decodeCard(card, json::parse(R"({"state":5})")));
  EXPECT_TRUE(decodeCard(card, json::parse(R"([1])")));
}

}  // namespace
}  // namespace vxm
