// The pane's raw JSON readers and the page-line re-encoder on the inputs that break naive ones:
// nested keys, escapes cut at the buffer's end, surrogates, deep nesting, repeated keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agents.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"

using namespace agents;

TEST(AgentsJson, GetFindsTopLevelKeysOnly) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;  // the value's start, or null
  } cases[] = {
      {R"({"a":{"b":1},"b":2})", "b", "2}"},
      {R"({"a":{"b":1}})", "b", nullptr},
      {R"(  {"x":"a\"b","y":[1,{"y":3}],"z":true})", "z", "true}"},
      {R"({"s":"{\"k\":1}","k":5})", "k", "5}"},
      {R"([{"a":1}])", "a", nullptr},
      {R"({"a":1)", "b", nullptr},
      {"not json", "a", nullptr},
  };
  for (const Case& c : cases) {
    const char* v = j_get(c.text, c.key);
    if (!c.want) EXPECT_EQ(v, nullptr) << c.text;
    else ASSERT_NE(v, nullptr) << c.text;
    if (c.want && v) EXPECT_STREQ(v, c.want) << c.text;
  }
}

TEST(AgentsJson, StrDecodesAndCutsWholeCharacters) {
  struct Case {
    const char* value;
    size_t size;
    std::string want;
  } cases[] = {
      {R"("a\nb\tc")", 100, "a\nb\tc"},
      {R"("\ud83d\ude00")", 100, "\xF0\x9F\x98\x80"},
      {R"("\ud800x")", 100, "\xEF\xBF\xBDx"},
      {R"("\u0000")", 100, "\xEF\xBF\xBD"},
      {R"("ab\u00e9")", 4, "ab"},   // the escaped character does not fit: left out whole
      {"\"ab\xC3\xA9\"", 4, "ab"},  // a raw one is not cut either
      {R"("a\bb\f")", 100, "ab"},
      {R"("\/\q")", 100, "/q"},
      {"5", 100, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(j_str(c.value, c.size), c.want) << c.value;
}

TEST(AgentsJson, SkipAndAtSurviveDeepAndBrokenInput) {
  std::string deep(10000, '[');
  EXPECT_EQ(j_skip(deep.c_str()), nullptr);
  deep += std::string(10000, ']');
  const char* end = j_skip(deep.c_str());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, 0);
  const char* arr = R"([1,"x,]",{"a":[2]},null])";
  EXPECT_STREQ(j_at(arr, 1), R"("x,]",{"a":[2]},null])");
  EXPECT_STREQ(j_at(arr, 3), "null]");
  EXPECT_EQ(j_at(arr, 4), nullptr);
  EXPECT_EQ(j_at("[]", 0), nullptr);
  EXPECT_EQ(j_num(j_get(R"({"tab":9007199254740992})", "tab"), 0), 9000000000000000LL);
}

TEST(AgentsJson, ReencodeRenamesAndRefusesWhatIsNotOneObject) {
  EXPECT_EQ(reencode(R"({"id":"c-1","t":"hx.call","args":{"x":[1,"<b>"]}})", "h.hx.call"),
            R"({"t":"h.hx.call","id":"c-1","args":{"x":[1,"<b>"]}})");
  for (const char* bad : {R"({"t":"hx.call","id":1,"id":2})", R"({"t":"hx.call","a":{"k":1,"k":2}})",
                          R"({"t":"hx.call","s":"\ud800"})", "[1]", "{\"t\":\"hx.call\",\"s\":\"\xff\"}", "{"})
    EXPECT_EQ(reencode(bad, "h.hx.call"), "") << bad;
  std::string big = R"({"t":"hx.call","s":")" + std::string(1 << 20, 'a') + "\"}";
  EXPECT_EQ(reencode(big, "h.hx.call"), "");
}

TEST(AgentsJson, LiveNamesCountAndJoin) {
  std::string names;
  EXPECT_EQ(hx_live_names(R"({"tabs":[{"title":"A","live":true},{"title":"B","live":true},{"provider":"c","live":true},
    {"title":"D","live":true},{"title":"E","live":true},{"title":"F","live":true}]})",
                          names, 400),
            6);
  EXPECT_EQ(names, "A, B, c, D, and more");
  EXPECT_EQ(hx_live_names(R"({"t":"h.state"})", names, 400), 0);
  EXPECT_EQ(names, "");
}

TEST(AgentsLink, SwitchReadsOnlyALeadingOne) {
  struct Case {
    const char* value;  // null: unset
    int on;
  } cases[] = {{nullptr, 1}, {"1", 1}, {"10", 1}, {"0", 0}, {"", 0}, {"yes", 0}};
  for (const Case& c : cases) {
    if (c.value) plat_setenv("VEXMOOR_DESK_AGENTS", c.value);
    else unsetenv("VEXMOOR_DESK_AGENTS");
    desk_env_reload();
    EXPECT_EQ(desk_agents_on(), c.on) << (c.value ? c.value : "unset");
  }
  unsetenv("VEXMOOR_DESK_AGENTS");
  desk_env_reload();
}

TEST(AgentsLink, NoHelperMeansNothingSentAndNothingStarted) {
  // pid 0 for an ended pane with no helper running: no start, no line.
  desk_agents_kid("pane1", 0);
  EXPECT_FALSE(helper_runs());
  EXPECT_EQ(write_raw("{\"t\":\"h.wake\"}"), 0);
}
