#include "agents/sesstitles.h"

#include "base/text.h"

namespace vxm {

namespace {

bool hexDigits(std::string_view s) {
  for (char ch : s)
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

}  // namespace

std::string agentShortName(const std::string& provider) {
  if (provider == "claude") return "Claude";
  if (provider == "codex") return "Codex";
  if (provider == "grok") return "Grok";
  if (provider == "agy") return "Antigravity";
  if (provider == "gemini") return "Gemini";
  return "Agent";
}

std::string agentLongName(const std::string& provider) {
  return provider == "claude" ? "Claude Code" : agentShortName(provider);
}

bool bareAgentTitle(const std::string& title, const std::string& provider) {
  std::string t = base::lower(base::trimSpace(title));
  if (t.empty()) return true;
  return t == base::lower(agentShortName(provider)) || t == base::lower(agentLongName(provider)) ||
         t == base::lower(provider);
}

bool hashSessionTitle(const std::string& title, const std::string& provider) {
  std::string_view t = base::trimSpace(title);
  size_t cut = t.find_last_of(' ');
  if (cut == std::string_view::npos) return false;
  std::string_view tail = base::trimSpace(t.substr(cut + 1));
  std::string head = base::lower(base::trimSpace(t.substr(0, cut)));
  if (tail.size() < 6 || tail.size() > 40 || !hexDigits(tail) || head.empty()) return false;
  for (const std::string& name : {agentShortName(provider), agentLongName(provider), provider, std::string("Agent")})
    if (head == base::lower(name)) return true;
  return false;
}

bool realSessionTitle(const std::string& title, const std::string& provider) {
  return !base::trimSpace(title).empty() && !bareAgentTitle(title, provider) && !hashSessionTitle(title, provider);
}

std::string folderSessionTitle(const std::string& provider, const std::string& cwd) {
  std::string f = cwd;
  while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  size_t cut = f.find_last_of("/\\");
  std::string last = cut == std::string::npos ? f : f.substr(cut + 1);
  // A bare drive ("C:") is a root, not a folder's name.
  if (last.empty() || last == "." || last == "/" || last == ".." || (cut == std::string::npos && last.back() == ':'))
    return "";
  return agentShortName(provider) + " in " + last;
}

}  // namespace vxm
