/*
 * Pins down the exact text the JSON encoder and quoter produce, and what the two readers accept.
 * The first reader stops at kJsonMaxDepth and hands errors back as values; the second takes its
 * depth limit as an argument. Output is compared byte for byte, so member order, escapes and
 * indentation all count. The two helpers called nested live in different namespaces and build
 * different shapes.
 */
#include "base/json.h"

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

TEST(Json, MapsSortByBytesRecordsKeepDeclaredOrder) {
  nlohmann::json m = {{"v", 1}, {"error", {{"retryable", false}, {"code", "x"}}}, {"Z", 0}};
  EXPECT_EQ(jsonEncode(m), R"({"Z":0,"error":{"code":"x","retryable":false},"v":1})");
  nlohmann::ordered_json r;
  r["version"] = "1";
  r["path"] = "/p";
  r["others"] = nlohmann::ordered_json::array();
  EXPECT_EQ(jsonEncode(r), R"({"version":"1","path":"/p","others":[]})");
  // Appended in place, it is the compact form after what was there.
  r["html"] = "<&>";
  // A non-empty buffer to start with shows that jsonEncodeTo keeps what the caller already has in
  // it.
  std::string out = "x:";
  jsonEncodeTo(out, r, false);
  EXPECT_EQ(out, "x:" + jsonEncode(r, false, false));
  out.clear();
  jsonEncodeTo(out, r);
  EXPECT_EQ(out, jsonEncode(r));
}

TEST(Json, IndentIsOneSpacePerLevel) {
  nlohmann::ordered_json r;
  r["a"] = 1;
  r["b"] = {1, 2};
  r["c"] = nlohmann::ordered_json::object();
  EXPECT_EQ(jsonEncode(r, true), "{\n \"a\": 1,\n \"b\": [\n  1,\n  2\n ],\n \"c\": {}\n}");
}

TEST(Json, StringEscapes) {
  // Invalid UTF-8 gives one U+FFFD per bad byte, so the cut-off sequence e4 b8 yields two. Byte 7f
  // passes unescaped. Some literals are split because a following b or e would be read as one more
  // hex digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\n\t\x01", R"("q\"\\\n\t\u0001")"},
      // clang-format off
      {"bad\xff" "byte", "\"bad\xef\xbf\xbd" "byte\""},
      // clang-format on
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe4\xb8", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      // Plain runs around every kind of escape, at the start, middle and end.
      // clang-format off
      {"run one\"run two\x7f\x1f\xc3\xa9" "end", "\"run one\\\"run two\x7f\\u001f\xc3\xa9" "end\""},
      // clang-format on
      {"\\", R"("\\")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    jsonQuoteTo(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out = "x";
  // With false, the characters <, > and & stay as they are, but a quote is still escaped, or the
  // string would end early.
  jsonQuoteTo(out, "a<b>&c\"d", false);
  EXPECT_EQ(out, R"(x"a<b>&c\"d")");
}

TEST(Json, ParseErrorsAreValues) {
  EXPECT_FALSE(jsonParse("{bad"));
  auto ok = jsonParse(R"({"a":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][0], 1);
}

// Arrays and objects alternate, so both kinds count towards the depth: nested(3) gives
// [{"k":[1]}].
std::string nested(int levels, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < levels; i++) s += i % 2 ? "{\"k\":" : "[";
  s += inner;
  for (int i = levels - 1; i >= 0; i--) s += i % 2 ? "}" : "]";
  return s;
}

TEST(Json, NestingIsBoundedOnRead) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kJsonMaxDepth), true},
      {nested(kJsonMaxDepth + 1), false},
      {nested(50000), false},
      {std::string(100000, '['), false},  // unclosed, still refused by depth first
      // Brackets inside strings, escaped quotes among them, are text.
      {nested(kJsonMaxDepth, "\"\\\"[[[[{{{{\""), true},
      {"[\"" + std::string(2000, '[') + "\"]", true},
      // The text ends at a NUL byte outside a string; what follows it is never read.
      {std::string("9\0", 2) + std::string(600, '['), true},
      {std::string(600, '[') + std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    auto v = jsonParse(c.text);
    EXPECT_EQ(bool(v), c.ok) << c.text.substr(0, 40);
    auto o = jsonParseOrdered(c.text);
    EXPECT_EQ(bool(o), c.ok);
    // The unclosed texts must name depth as well, so the bound has to be hit before the missing
    // brackets are noticed. Testing !v keeps error() from being called on a value.
    if (!c.ok && !v) EXPECT_NE(v.error().text().find("nested deeper than 512 levels"), std::string::npos);
  }
}

TEST(Json, DeepValuesBuiltInMemoryEncodeWithoutRecursingOn) {
  nlohmann::json v = 1;
  for (int i = 0; i < 100000; i++) {
    nlohmann::json outer = nlohmann::json::array();
    // Moving keeps each round cheap; a copy would walk the levels built so far.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  std::string out = jsonEncode(v);
  // Whatever lies below the bound is written as null, so the innermost 1 is gone and the output
  // still parses.
  EXPECT_EQ(out, std::string(kJsonMaxDepth, '[') + "null" + std::string(kJsonMaxDepth, ']'));
  EXPECT_TRUE(jsonParse(out));
  // Within the bound a value round-trips.
  auto ok = jsonParse(nested(kJsonMaxDepth));
  ASSERT_TRUE(ok);
  EXPECT_EQ(jsonEncode(*ok), nested(kJsonMaxDepth));
  EXPECT_EQ(jsonEncode(*ok, true).find("null"), std::string::npos);
}

}  // namespace
}  // namespace base

namespace {

std::optional<nlohmann::json> outside(std::string_view t) {
  return base::jsonReadOutside(t, 64, base::JsonDeep::refused);
}

std::string nested(int n) {
  return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
}

TEST(JsonOutside, ReadsWhatPagesSendAndRefusesTheRest) {
  auto v = outside(R"({"a":[1,"x\u00e9",true,null],"b":{"c":"\ud83d\ude00","d":-2.5e1}})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"].size(), 4u);
  EXPECT_EQ((*v)["a"][1], "x\xc3\xa9");
  EXPECT_EQ((*v)["b"]["c"], "\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)["b"]["d"].get<double>(), -25);
  // Among these, 1e400 is well formed but too large for a double, and \x01 is a raw control
  // character inside a string.
  for (const char* bad :
       {"{\"a\":1,}", "[1 2]", "{\"a\"}", "\"abc", "[1]x", "", "1-2", "1e400", "[\"a\x01\"]", "\"\\u12G4\"", "\"\\u12"})
    EXPECT_FALSE(outside(bad)) << bad;
  EXPECT_TRUE(outside(" \t\n[1]\r\n "));
}

TEST(JsonOutside, DepthIsAnArgument) {
  // 65 arrays put the innermost one 64 below the outermost, which a limit of 64 still admits; 66
  // is one too many.
  EXPECT_TRUE(outside(nested(65)));
  EXPECT_FALSE(outside(nested(66)));
  EXPECT_FALSE(outside(nested(100)));
  // Read as absent instead, the rest of the text still counts.
  auto v = base::jsonReadOutside("{\"deep\":" + nested(70) + ",\"k\":1}", 64);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["k"], 1);
  const nlohmann::json* level = &(*v)["deep"];
  // The value of "deep" is already one level below the root object, so counting starts at 1. The
  // text goes down to 70, and the walk must end at 64.
  int depth = 1;
  while (level->is_array() && !level->empty()) level = &(*level)[0], depth++;
  EXPECT_EQ(depth, 64);
}

TEST(JsonOutside, OddCharactersReadAsReplacementsAndTheFirstKeyWins) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(["\ud800"])", "\xef\xbf\xbd"},
      {R"(["\ud800\u0041"])",
       "\xef\xbf\xbd"
       "A"},
      {R"(["\u0000x"])",
       "\xef\xbf\xbd"
       "x"},
      {"[\"a\xff\"]", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    auto v = outside(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ((*v)[0], c.want) << c.in;
  }
  // The nlohmann parser would keep the last value here, 2.
  auto v = outside(R"({"k":1,"k":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["k"], 1);
}

}  // namespace
