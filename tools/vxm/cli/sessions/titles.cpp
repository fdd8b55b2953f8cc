/*
 * Tells whether a title is blank or merely names its agent, ignoring case and outer spaces.
 */
#include "sessions/titles.h"

#include "base/text.h"

namespace vxm {

bool bareAgentTitle(const std::string& title, const std::string& provider) {
  std::string t = base::lower(base::trimSpace(title));
  if (t.empty()) return true;
  std::string display = provider == "claude"   ? "Claude Code"
                        : provider == "codex"  ? "Codex"
                        : provider == "grok"   ? "Grok"
                        : provider == "agy"    ? "Antigravity"
                        : provider == "gemini" ? "Gemini"
                                               : "Agent";
  std::string shortName = provider == "claude" ? "Claude" : display;
  // The raw provider counts too: for "agy", both "Antigravity" and "AGY" match; an unlisted
  // provider matches "agent" or its own text.
  return t == base::lower(shortName) || t == base::lower(display) || t == base::lower(provider);
}

}  // namespace vxm
