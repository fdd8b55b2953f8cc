// The quick JSON view against the full parser: the same texts taken and refused, the same
// values read, and the same events made from transcript lines either way.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/transcript.h"
#include "base/json.h"
#include "jsonview.h"

namespace vxm {
namespace {

std::string eventsText(const std::vector<xdEvent>& evs) {
  std::string out;
  for (const auto& e : evs) out += base::jsonEncode(xdEventJSON(e)) + "\n";
  return out;
}

TEST(JsonView, TakesAndRefusesWhatTheFullParserDoes) {
  std::string deep(base::kJsonMaxDepth, '['), deeper(base::kJsonMaxDepth + 1, '[');
  deep += std::string(base::kJsonMaxDepth, ']');
  deeper += std::string(base::kJsonMaxDepth + 1, ']');
  const std::string texts[] = {
      // values and their spacing
      "{}", " [ ] ", "\t{\"a\" : [1, -2.5e3, true, false, null]}\r\n", "\"x\"", "0", "-0", "1E+2", "1e-2",
      "{\"a\":1,\"a\":2}",
      // numbers the grammar refuses, and ones too large for a double
      "01", "1.", ".5", "+1", "-", "1e", "1e+", "0x10", "1e309", "-1e309", "1e-400", "123456789e300", "0.0000001e316",
      std::string(400, '9'), std::string(308, '9'), "1" + std::string(200, '0') + ".5e110",
      // strings: escapes, surrogates, control bytes and UTF-8
      R"("\u00e9\n\t\"\\\/\b\f\r")", R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")",
      R"("\ud83d\u0041")", R"("\u12")", R"("\x")", "\"a\x01\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xc0\x80\"",
      "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"", "\"abc",
      // structure
      "{\"a\"}", "{\"a\":}", "{,}", "[1,]", "[1 2]", "{\"a\":1,}", "{1:2}", "tru", "nul", "true false", "{} x",
      std::string("{}\0x", 4), std::string("{\0}", 3), std::string("\0", 1), "", "   ", deep, deeper};
  for (const auto& t : texts) {
    jsonDoc doc;
    bool took = doc.parse(t);
    auto full = base::jsonParse(t);
    ASSERT_EQ(took, full.has_value()) << t.substr(0, 80);
    if (took) EXPECT_EQ(doc.root().json(), *full) << t.substr(0, 80);
    else EXPECT_FALSE(doc.root().exists());
  }
}

TEST(JsonView, ReadsMembersAndElements) {
  jsonDoc doc;
  ASSERT_TRUE(doc.parse(R"({"k\u0065y":"v\u00e9","n":12.5,"b":true,"a":[1,"two",{}],"k":1,"k":"last"})"));
  jsonView root = doc.root();
  EXPECT_EQ(root["key"].str(), "v\u00e9");
  EXPECT_EQ(root["k"].str(), "last");
  EXPECT_EQ(root["n"].number(), 12.5);
  EXPECT_TRUE(root["b"].boolean());
  EXPECT_FALSE(root["missing"].exists());
  EXPECT_TRUE(root["missing"].isNull());
  EXPECT_FALSE(root["missing"]["deeper"].exists());
  EXPECT_EQ(root["n"].str(), "");
  std::vector<std::string> kinds;
  for (jsonView e : root["a"]) kinds.push_back(e.isNumber() ? "n" : e.isString() ? "s" : e.isObject() ? "o" : "?");
  EXPECT_EQ(kinds, (std::vector<std::string>{"n", "s", "o"}));
  EXPECT_FALSE(root["b"].begin() != root["b"].end()) << "a boolean has no elements";
  // A document read again forgets the last one.
  ASSERT_FALSE(doc.parse("{"));
  EXPECT_FALSE(doc.root().exists());
}

TEST(JsonView, TranscriptLinesMakeTheSameEventsEitherWay) {
  const std::string lines[] = {
      R"({"type":"assistant","message":{"usage":{"output_tokens":7},"content":[{"type":"text","text":"  hi\u00e9  "},{"type":"tool_use","id":"t","name":"Bash","input":{"command":["git","status"]}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"X","input":{"z":1,"a":-2.5,"u":18446744073709551615}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion","input":{"questions":[{"question":"A?"}]}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":[{"type":"text","text":"bad"},{"type":"image"}]}]}})",
      R"({"type":"user","message":{"content":"<system-reminder>NOTE_from_root x"}})",
      R"({"type":"user","message":{"content":"plain","content":"last one wins"}})",
      R"({"type":"attachment","attachment":{"type":"hook_additional_context","content":["a","b"]}})",
      R"({"type":"user","isSidechain":true,"message":{"content":"hidden"}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"c"}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":null,"input":{"cmd":"x"}}})",
      R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply","input":{"path":"/a"}}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"{\"output\":\"done\"}"}})",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"a"},{"text":"b"}]}})",
  };
  for (const auto& line : lines) {
    auto full = base::jsonParse(line);
    ASSERT_TRUE(full) << line;
    EXPECT_EQ(eventsText(xdParseLine("claude", line)), eventsText(xdParseClaude(*full))) << line;
    EXPECT_EQ(eventsText(xdParseLine("codex", line)), eventsText(xdParseCodex(*full))) << line;
  }
}

}  // namespace
}  // namespace vxm
