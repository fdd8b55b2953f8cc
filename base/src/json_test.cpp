#include "base/json.h"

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
}

TEST(Json, IndentIsOneSpacePerLevel) {
  nlohmann::ordered_json r;
  r["a"] = 1;
  r["b"] = {1, 2};
  r["c"] = nlohmann::ordered_json::object();
  EXPECT_EQ(jsonEncode(r, true), "{\n \"a\": 1,\n \"b\": [\n  1,\n  2\n ],\n \"c\": {}\n}");
}

TEST(Json, StringEscapes) {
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
  };
  for (const auto& c : cases) {
    std::string out;
    jsonQuoteTo(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Json, ParseErrorsAreValues) {
  EXPECT_FALSE(jsonParse("{bad"));
  auto ok = jsonParse(R"({"a":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][0], 1);
}

}  // namespace
}  // namespace base
