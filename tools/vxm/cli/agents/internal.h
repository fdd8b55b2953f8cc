// What the files of this folder share with each other and with their tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/sessions.h"
#include "agents/wsl.h"
#include "agents/xdlanes.h"

namespace vxm {

// Readers of one provider's sessions under a home folder. `here` is false for a WSL
// distribution's home, where this computer's CLAUDE_CONFIG_DIR and CODEX_HOME do not apply.
std::vector<otherSession> claudeSessions(const std::string& home, bool here = true);
std::vector<otherSession> codexSessions(const std::string& home, bool here = true);
std::vector<otherSession> grokSessions(const std::string& home);
std::vector<otherSession> agySessions(const std::string& home);
std::vector<otherSession> geminiSessions(const std::string& home);

/// Keeps at most n lane or background rows and n other rows, in order; n <= 0 keeps all.
std::vector<otherSession> otherWindow(std::vector<otherSession> rows, int n);
/// The sessions of adopted Claude projects added to the list.
void adoptedMerge(std::vector<otherSession>& rows);
/// The Claude Code project-folder names of the adopted projects.
std::set<std::string> adoptedKeys();

/// A transcript line with every `"isSidechain": true` made false (a subagent's own transcript).
std::string unsideChain(std::string_view line);

// Activity and continuation.
void activityNow(otherSession& row);
void sessActivity(otherSession& row);
bool isWaitTool(const std::string& name, const std::string& text);
/// RFC 3339 text (optional fraction, "Z" or an offset) to Unix seconds; 0 for anything else.
int64_t parseTS(const nlohmann::json& v);
int64_t parseTSText(std::string_view s);
std::string sessionCont(const std::string& path, const std::string& provider, const std::string& id);
std::string contOf(std::string_view bytes, const std::string& provider, const std::string& id);

// Lane run facts and sign-in labels.
struct laneFacts {
  std::string model, effort, account;
};
laneFacts laneMeta(const std::string& dir);
void runMetaFill(otherSession& row, const std::string& dir);
std::pair<std::string, std::string> splitEffort(const std::string& text);
std::string runLabel(const std::string& text);
std::string claudeAccountOf(const std::string& path);
std::string codexAccount();
int64_t parseRunTime(const nlohmann::json& v);

// Title readers.
void claudeTitle(otherSession& row);
void codexTitle(otherSession& row);
void grokTitle(otherSession& row);
void geminiTitle(otherSession& row);
/// Session id to thread name from "session_index.jsonl" in the Codex home; none when missing.
std::optional<std::map<std::string, std::string>> codexIndex(const std::string& home);
std::pair<std::string, std::string> codexSubagent(std::string_view source);
/// The lines of `text`: cut at "\n", one "\r" before it dropped, a last line kept when not empty.
std::vector<std::string> cutLines(std::string_view text);

// The Antigravity conversation index.
struct agyMeta {
  std::string Title, Cwd, Parent;
  int64_t Depth = 0;
};
using agyIndexMap = std::map<std::string, agyMeta>;
std::optional<agyIndexMap> agyIndex(const std::string& home);
std::optional<agyIndexMap> agyIndexRead(const std::string& db);
/// Parses the "sqlite3 -json" output of the index query.
std::optional<agyIndexMap> agyIndexParse(std::string_view out);
std::string fileURIPath(const std::string& uri);
void agyFacts(const std::string& home, std::vector<otherSession>& rows, const std::map<std::string, xdLaneRef>& lanes);
void agyTitles(std::vector<otherSession>& rows);
/// Where "sqlite3" is; replaceable by tests. The default looks it up on our own PATH.
extern std::function<std::string()> agySqliteLookup;

/// The running distributions; replaceable by tests. The default is the launcher's answer.
extern std::function<std::vector<wslHome>()> wslHomesSource;
/// A limit marker's whole decimal number; none for anything else.
std::optional<int64_t> markerOf(const std::string& path);
/// UTF-16LE bytes to UTF-8 (a lone last byte dropped, bad halves as U+FFFD).
std::string utf16leToUTF8(std::string_view b);

}  // namespace vxm
