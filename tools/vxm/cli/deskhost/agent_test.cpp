#include <gtest/gtest.h>

#include "deskhost/host.h"

namespace vxm {
namespace {

TEST(DeskAgentEnv, EachProgramKeepsOnlyItsOwnVariables) {
  const std::vector<std::string> host = {
      "PATH=/bin",          "ANTHROPIC_API_KEY=a",
      "claude_code_x=c",    "OPENAI_API_KEY=o",
      "CODEX_HOME=/c",      "XAI_API_KEY=x",
      "GROK_X=g",           "GEMINI_API_KEY=gm",
      "GOOGLE_CLOUD=gc",    "AGY_X=ag",
      "VEXMOOR_DESK_TAB=9", "VXM_DESK_KEEPER=1",
      "vxm_lower=1",        "HOME=/h",
      "ANTHROPIC=bare",
  };
  struct Case {
    std::string provider;
    std::vector<std::string> want;
  } cases[] = {
      {"claude", {"PATH=/bin", "ANTHROPIC_API_KEY=a", "claude_code_x=c", "HOME=/h", "ANTHROPIC=bare"}},
      {"codex", {"PATH=/bin", "OPENAI_API_KEY=o", "CODEX_HOME=/c", "HOME=/h", "ANTHROPIC=bare"}},
      {"grok", {"PATH=/bin", "XAI_API_KEY=x", "GROK_X=g", "HOME=/h", "ANTHROPIC=bare"}},
      {"agy", {"PATH=/bin", "GEMINI_API_KEY=gm", "GOOGLE_CLOUD=gc", "AGY_X=ag", "HOME=/h", "ANTHROPIC=bare"}},
      {"gemini", {"PATH=/bin", "GEMINI_API_KEY=gm", "GOOGLE_CLOUD=gc", "HOME=/h", "ANTHROPIC=bare"}},
  };
  for (const auto& c : cases) EXPECT_EQ(agentEnvFor(c.provider, host), c.want) << c.provider;
}

}  // namespace
}  // namespace vxm
