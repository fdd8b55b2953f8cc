/*
 * Pins down three helpers that deal with device-setting cards: the reader of the service's answer,
 * the check that a card fits a due change, and the text that gets signed. The first two are fed
 * malformed JSON and must drop or refuse it without throwing. The tables print the failing case,
 * so one bad row can be told from the rest.
 */
#include <gtest/gtest.h>

#include "member.h"

namespace vxm {
namespace {

using json = nlohmann::json;

TEST(DeviceWatch, TheServicesAnswerIsReadStrictly) {
  // n counts the rows that survive, not those sent: a numeric state or a missing id drops its
  // card, and the last case sends two cards and keeps one.
  struct {
    std::string answer;
    size_t n;
  } cases[] = {
      {"null", 0},
      {"[]", 0},
      {R"({"cards":{}})", 0},
      {R"({"cards":[1,"x",null]})", 0},
      {R"({"cards":[{"id":"c1","state":"approved","phase":"do","setting":"remote-control","value":"off"}]})", 1},
      {R"({"cards":[{"id":"c1","state":7,"phase":"do"}]})", 0},
      {R"({"cards":[{"state":"approved"}]})", 0},
      {R"({"cards":[{"id":"a/b","name":null},{"id":"c2","value":["on"]}]})", 1},
  };
  for (const auto& k : cases) EXPECT_EQ(readDevsetAnswer(json::parse(k.answer)).size(), k.n) << k.answer;
  auto one = readDevsetAnswer(json::parse(
      R"({"cards":[{"id":"c1","state":"undoing","phase":"undo","setting":"remote-control","value":"on","name":"b"}]})"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Phase, "undo");
  EXPECT_EQ(one[0].Value, "on");
}

TEST(DeviceWatch, OnlyAStronglyApprovedCardOfTheSameStateIsActedOn) {
  devsetDue due{"c1", "approved", "do", "remote-control", "off", ""};
  json card = {
      {"id", "c1"}, {"card_kind", "device"}, {"action", "device.set"}, {"state", "approved"}, {"strong", true}};
  // The unspoiled card has to pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(devsetCardFits(card, due));
  struct {
    const char* key;
    json value;
  } spoil[] = {{"id", "c2"},      {"card_kind", "ask"}, {"action", "device.other"}, {"state", "undoing"},
               {"strong", false}, {"strong", "true"},   {"strong", nullptr},        {"id", 1}};
  for (const auto& s : spoil) {
    json c = card;
    c[s.key] = s.value;
    EXPECT_FALSE(devsetCardFits(c, due)) << s.key << " " << s.value.dump();
  }
  devsetDue undo{"c1", "undoing", "undo", "remote-control", "on", ""};
  json undoing = card;
  undoing["state"] = "undoing";
  EXPECT_TRUE(devsetCardFits(undoing, undo));
  // Card and due change agree on the state here, so each refusal comes from the change itself:
  // approved goes with do, undoing with undo, "maybe" is no value and "open" is no state to act
  // on.
  for (auto [state, phase, value] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"approved", "undo", "off"}, {"undoing", "do", "on"}, {"approved", "do", "maybe"}, {"open", "do", "on"}}) {
    devsetDue d{"c1", state, phase, "remote-control", value, ""};
    json c = card;
    c["state"] = state;
    EXPECT_FALSE(devsetCardFits(c, d)) << state << phase << value;
  }
  EXPECT_FALSE(devsetCardFits(json::array(), due));
}

TEST(DeviceWatch, TheSignedTextOfAReport) {
  // One field a line in argument order, with no newline at the end; any shift would change the
  // signed bytes.
  EXPECT_EQ(devsetSigned("ap_1", "claim", "approved", "DEV", "-", 1700000000),
            "vxm-devset-v1\nap_1\nclaim\napproved\nDEV\n-\n1700000000");
}

}  // namespace
}  // namespace vxm
