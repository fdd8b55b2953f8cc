// The sessions the agent programs left on this computer and inside WSL, one row each, with
// their titles, work folders, activity, model, effort, sign-in and continuation; and the
// transcript helpers the rest of the subsystem shares.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vxm {

/// One session of any agent program. The listing fills the fields it knows; the desk host,
/// the session preferences and the catalogue fill the rest later.
struct otherSession {
  std::string ID;
  std::string Provider;
  std::string Title;
  std::string Cwd;
  int64_t Last = 0;  ///< Unix seconds
  std::string State;
  int64_t Tab = 0;
  std::string Name;
  std::string Was;
  bool Pinned = false;
  bool Archived = false;
  std::string Parent;  ///< provider ":" id
  bool Collapsed = false;
  int64_t Active = 0;
  std::string Activity;  ///< "working", "waiting" or empty
  std::string Where;     ///< "WSL " and the distribution
  std::string Need;
  std::string Mode;
  std::string Project;
  int64_t PrefsAt = 0;
  int64_t ParentAt = 0;
  std::string ParentHow;
  std::map<std::string, int64_t> Edits;
  std::string Gist;
  bool Closable = false;
  std::string Dir;
  std::string Series;
  bool Bg = false;
  bool Blank = false;
  int64_t Kids = 0;
  std::string Cont;
  std::string Model;
  std::string Effort;
  std::string Account;
  int64_t Started = 0;

  // Never written to JSON.
  std::string idxTitle;  ///< a title from an index
  std::string wsl;       ///< the distribution's name
  std::string path;      ///< the file the row was read from (a local path)
  std::string projKey;   ///< Claude Code's project folder name
  bool titled = false;   ///< titling leaves the row alone
  bool waitTool = false;
  std::string laneDir;
};
/// The row's JSON object; empty, zero and false fields other than "id", "provider", "title"
/// and "last" are left out.
nlohmann::ordered_json sessionJSON(const otherSession& s);

/// Every session here and inside WSL, newest first; `n` > 0 bounds the listing to `n` lane or
/// background rows and `n` other rows (plus adopted projects' sessions).
std::vector<otherSession> listOtherSessions(int n);
/// Titles one row in place (title, folder, activity, model, effort, sign-in, start, gist,
/// continuation, parent); from the title cache when the file has not changed.
void titleSession(otherSession& row);
/// The program's display name: "Claude Code", "Codex", "Grok", "Antigravity", "Gemini", else "Agent".
std::string providerTitle(const std::string& provider);

/// The Claude config folder of a home folder: CLAUDE_CONFIG_DIR, else ".claude" in it.
std::vector<std::string> claudeConfigDirs(const std::string& home);
/// The Codex home of a home folder: CODEX_HOME, else ".codex" in it.
std::string codexHome(const std::string& home);

/// A file's head and tail as lines: the first min(size, n) bytes, and, for a larger file, the
/// last n bytes without their first (cut) line. Both empty when the file cannot be read.
std::pair<std::vector<std::string>, std::vector<std::string>> headTail(const std::string& path, size_t n);
/// The text of a message value: a text, an object's "content", or a list's first "text".
std::string messageText(const nlohmann::json& v);
/// One line, single blanks, at most 90 characters (89 and "…").
std::string cleanTitle(const std::string& text);
/// True when a request says too little to title a session ("git status", a bare path, one word).
bool vagueAsk(const std::string& text);

}  // namespace vxm
