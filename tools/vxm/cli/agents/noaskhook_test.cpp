/*
 * Feeds the hook small environments and reads back the JSON it writes, then checks the start text
 * on its own for three kinds of coordinator: the session itself, another session, or none.
 */
#include "agents/noaskhook.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/io.h"

namespace vxm {
namespace {

using json = nlohmann::json;

TEST(NoAskStart, TheHookAnswersOnlyASessionStartUnderNeverAsk) {
  struct row {
    std::vector<std::string> env;
    std::string event;
    bool answers;
  };
  const std::vector<std::string> on = {"VEXMOOR_NOASK=1", "VEXMOOR_NOASK_SELF=claude:me",
                                       "VEXMOOR_NOASK_COORD=claude:boss"};
  // One row answers: it needs both the session start event and the variable set to 1. The value
  // "true" does not switch the hook on, and an empty environment leaves the output empty.
  const row rows[] = {
      {on, "SessionStart", true},
      {on, "PreToolUse", false},
      {{"VEXMOOR_NOASK=true"}, "SessionStart", false},
      {{}, "SessionStart", false},
  };
  for (const auto& r : rows) {
    base::BufferWriter out;
    xdNoAskHookOut(json{{"hook_event_name", r.event}}, r.env, out);
    if (!r.answers) {
      EXPECT_EQ(out.str(), "") << r.event;
      continue;
    }
    ASSERT_TRUE(out.str().ends_with("\n"));
    json j = json::parse(out.str());
    EXPECT_EQ(j["hookSpecificOutput"]["hookEventName"], "SessionStart");
    EXPECT_EQ(j["hookSpecificOutput"]["additionalContext"], noAskStartText("claude:me", "claude:boss"));
  }

  // Counts newline characters, so the 2 expected below stands for two line breaks.
  auto paragraphs = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  // The two names differ in letter case alone and must still be taken for the same session.
  std::string self = noAskStartText("claude:ME", "Claude:me");
  std::string other = noAskStartText("claude:me", "claude:boss");
  std::string none = noAskStartText("claude:me", "");
  for (const auto* t : {&self, &other, &none}) {
    EXPECT_TRUE(t->starts_with("Vexmoor Desktop:"));
    EXPECT_EQ(paragraphs(*t), 2);
  }
  EXPECT_NE(self.find("You are the coordinator"), std::string::npos);
  EXPECT_NE(other.find("vxm desk session send claude:boss"), std::string::npos);
  EXPECT_NE(none.find("vxm desk never-ask status"), std::string::npos);
}

}  // namespace
}  // namespace vxm
