// What the desk sessions decide about a session's title.
#pragma once

#include <string>

namespace vxm {

/// True when the title, trimmed, is empty or only names the agent program (its short name,
/// its display name or its id, in any letter case).
bool bareAgentTitle(const std::string& title, const std::string& provider);

/// The provider's short name: "Claude", "Codex", "Grok", "Antigravity", "Gemini", else "Agent".
std::string agentShortName(const std::string& provider);
/// The provider's long name: "Claude Code" for claude, else the short name.
std::string agentLongName(const std::string& provider);

/// True for a placeholder the agent programs give new sessions: the agent's name (or "Agent"),
/// a blank and 6 to 40 hexadecimal digits.
bool hashSessionTitle(const std::string& title, const std::string& provider);
/// Neither bare nor a placeholder.
bool realSessionTitle(const std::string& title, const std::string& provider);
/// "Claude in app" for a session in a folder named app; empty for no folder or a root.
std::string folderSessionTitle(const std::string& provider, const std::string& cwd);

}  // namespace vxm
