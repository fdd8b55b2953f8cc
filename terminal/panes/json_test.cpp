/*
 * Pins down how JSON text is read into a document and how values are then looked up, converted and
 * written back as quoted strings. json_parse yields an optional, so a test checks it before using
 * the tree and keeps it in scope while it holds pointers into it. A failed lookup is a null
 * pointer, and jint takes null as 0, so the two can be chained. The table tests put accepted and
 * refused texts side by side to mark the exact limits.
 */
#include "termpanes/json.h"

#include <gtest/gtest.h>

namespace {

TEST(BrowserJson, NamesReadMembersAndPaths) {
  auto doc = panes::json_parse(R"( {"a":[1,"x\u00e9",true,null],"b":{"c":"\ud83d\ude00","d":-2.5e1},"a":7} )");
  ASSERT_TRUE(doc);
  const nlohmann::json* root = &*doc;
  const nlohmann::json* a = panes::jget(root, "a");
  ASSERT_TRUE(a && a->is_array());  // the first of two "a" wins
  EXPECT_EQ(a->size(), 4u);
  EXPECT_EQ(panes::jstr(&(*a)[1]), "x\xc3\xa9");
  EXPECT_EQ(panes::jstr(panes::jpath(root, {"b", "c"})), "\xf0\x9f\x98\x80");
  // The number -2.5e1 is written with a fraction and an exponent but comes back as the whole
  // number -25.
  EXPECT_EQ(panes::jint(panes::jpath(root, {"b", "d"})), -25);
  EXPECT_EQ(panes::jpath(root, {}), root);
  EXPECT_EQ(panes::jpath(root, {"b", "c", "x"}), nullptr);  // "c" is no object
  EXPECT_EQ(panes::jpath(root, {"z"}), nullptr);
  EXPECT_EQ(panes::jpath(nullptr, {}), nullptr);
  EXPECT_EQ(panes::jget(a, "0"), nullptr);  // an array has no members
  EXPECT_EQ(panes::jstr(panes::jget(root, "b")), "");
}

// Fractions are cut towards zero, and the range is symmetric: -2147483648 fits an int32_t yet
// still reads as -2147483647. Booleans count as 1 and 0, while a string such as "5" is not
// converted.
TEST(BrowserJson, NumbersReadAsDevToolsNumbers) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"7.9", 7},
      {"-7.9", -7},
      {"1e12", 2147483647},
      {"-1e12", -2147483647},
      {"true", 1},
      {"false", 0},
      {"\"5\"", 0},
      {"null", 0},
      {"[1]", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647},
  };
  for (const Case& c : cases) {
    auto doc = panes::json_parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(panes::jint(&*doc), c.want) << c.text;
  }
  EXPECT_EQ(panes::jint(nullptr), 0);
}

TEST(BrowserJson, RefusesWhatIsNoSingleValue) {
  const std::string cases[] = {
      "",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\"}",
      "\"open",
      "[1]x",
      "1-2",
      "1e400",
      "\"a\tb\"",
      std::string(100, '[') + std::string(100, ']'),
      std::string(66, '[') + std::string(66, ']'),
  };
  for (const std::string& c : cases) EXPECT_FALSE(panes::json_parse(c)) << c;
  // Nesting is limited to 65 levels: 65 brackets parse, while 66 are refused in the table above.
  EXPECT_TRUE(panes::json_parse(std::string(65, '[') + std::string(65, ']')));
  // Two quotes around kJsonMaxText - 1 letters make a text one byte over the limit; erasing one
  // letter brings it exactly to the limit, which is accepted.
  std::string big = "\"" + std::string(panes::kJsonMaxText - 1, 'a') + "\"";
  EXPECT_FALSE(panes::json_parse(big));
  big.erase(1, 1);
  EXPECT_TRUE(panes::json_parse(big));
}

TEST(BrowserJson, NumberTextsAndEscapesByTheReadersRules) {
  const std::string digits63(63, '7'), digits64(64, '7');
  struct Case {
    std::string text;
    bool parses;
    std::string str;  // the string the text reads as, when it is one
  } cases[] = {
      {digits63, true, ""},
      {digits64, false, ""},
      {"-" + std::string(62, '1'), true, ""},
      {"-" + std::string(63, '1'), false, ""},
      {"[1," + digits64 + "]", false, ""},
      {"{\"n\":" + std::string(58, '1') + ".5e+1}", true, ""},  // every character of the run counts
      {"{\"n\":" + std::string(59, '1') + ".5e+1}", false, ""},
      {"\"" + digits64 + digits64 + "\"", true, digits64 + digits64},  // a string's digits are no number
      {R"("\q")", true, "q"},
      {R"("a\'b\%c")", true, "a'b%c"},
      {"\"\\\xc3\xa9\"", true, "\xc3\xa9"},  // a backslash before a UTF-8 letter
      {R"("\\q")", true, "\\q"},             // an escaped backslash, then the letter
      {R"("\"\\\/\b\f\n\r\t\u0041")", true, "\"\\/\b\f\n\r\tA"},
      {R"("\)", false, ""},
  };
  for (const Case& c : cases) {
    auto doc = panes::json_parse(c.text);
    EXPECT_EQ(doc.has_value(), c.parses) << c.text;
    if (doc && doc->is_string()) EXPECT_EQ(doc->get<std::string>(), c.str) << c.text;
  }
  auto doc = panes::json_parse("{\"a\":\"\\q\",\"b\":" + digits63 + "}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(panes::jstr(panes::jget(&*doc, "a")), "q");
  EXPECT_TRUE(panes::jget(&*doc, "b")->is_number());
}

TEST(BrowserJson, QuotesParameters) {
  std::string out;
  // The explicit length of 6 covers the raw bytes up to 0xff, which is not valid UTF-8 and comes
  // out as U+FFFD, the bytes ef bf bd.
  panes::sb_json(out, std::string_view("a\"\\\n\x01\xff", 6));
  EXPECT_EQ(out, "\"a\\\"\\\\\\n\\u0001\xef\xbf\xbd\"");
}

}  // namespace
