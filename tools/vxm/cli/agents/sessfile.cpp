#include "agents/sessfile.h"

#include <filesystem>

#include "agents/sessions.h"
#include "internal.h"

namespace vxm {

std::string sessionFileOf(const std::string& home, const std::string& provider, const std::string& sid) {
  std::vector<otherSession> rows;
  if (provider == "claude") rows = claudeSessions(home);
  else if (provider == "codex") rows = codexSessions(home);
  else if (provider == "grok") rows = grokSessions(home);
  else if (provider == "agy") rows = agySessions(home);
  else if (provider == "gemini") rows = geminiSessions(home);
  for (const auto& r : rows) {
    if (r.ID != sid || r.path.empty()) continue;
    return provider == "grok" ? std::filesystem::path(r.path).parent_path().string() : r.path;
  }
  // A Gemini file is listed under the id it records, which may not be its name.
  if (provider == "gemini")
    for (auto& r : rows) {
      if (r.path.empty()) continue;
      titleSession(r);
      if (r.ID == sid) return r.path;
    }
  return "";
}

std::pair<std::string, std::string> claudeFileTitle(const std::string& path, const std::string& sid) {
  otherSession row;
  row.Provider = "claude";
  row.ID = sid;
  row.path = path;
  claudeTitle(row);
  return {row.Title, row.Cwd};
}

}  // namespace vxm
