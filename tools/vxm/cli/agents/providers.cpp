// The provider table, the built search path, program lookup, the child environment and the
// detection of installs and sign-ins.
#include "agents/providers.h"
#include "agents/logins.h"

#include <nlohmann/json.hpp>

#include "agents/wsl.h"
#include "base/text.h"
#include "agentfiles.h"
#include "agents/claudeaccts.h"
#include "core/settings.h"
#include "plat/fs.h"

namespace vxm {

// The table is built on the first call and lives until the program ends, so references and
// pointers into it stay good. An entry leaves out what it has no use for: grok has no StatusArgs,
// so its sign-in is judged without running a status command.
const std::vector<provider>& providers() {
  static const std::vector<provider> table = {
      {.ID = "claude",
       .Name = "Claude",
       .Cmd = "claude",
       .Company = "Anthropic",
       .KeyEnv = {"ANTHROPIC_API_KEY"},
       .KeyURL = "https://console.anthropic.com/settings/keys",
       .LoginArgs = {"auth", "login"},
       .LoginFiles = {".claude/.credentials.json"},
       .StatusArgs = {"auth", "status"},
       .LoginCalls = true},
      {.ID = "codex",
       .Name = "Codex",
       .Cmd = "codex",
       .Company = "OpenAI",
       .KeyEnv = {"OPENAI_API_KEY", "CODEX_API_KEY"},
       .KeyURL = "https://platform.openai.com/api-keys",
       .LoginArgs = {"login"},
       .LoginFiles = {".codex/auth.json"},
       .StatusArgs = {"login", "status"},
       .LoginCalls = true},
      {.ID = "grok",
       .Name = "Grok",
       .Cmd = "grok",
       .Company = "xAI",
       .KeyEnv = {"XAI_API_KEY"},
       .KeyURL = "https://console.x.ai/team/default/api-keys",
       .LoginArgs = {"login"},
       .LoginFiles = {".grok/auth.json"},
       .LoginCalls = true},
      {.ID = "agy",
       .Name = "Antigravity",
       .Cmd = "agy",
       .Company = "Google",
       .KeyEnv = {"GEMINI_API_KEY"},
       .KeyURL = "https://aistudio.google.com/apikey",
       .LoginFiles = {".gemini/antigravity-cli/antigravity-oauth-token"},
       .LoginCalls = false,
       .Note = "Google's FAQ: agy under a consumer login is not to be wrapped by other agents. Tabs are fine; calls "
               "need an API key."},
      {.ID = "gemini",
       .Name = "Gemini",
       .Cmd = "gemini",
       .Company = "Google",
       .KeyEnv = {"GEMINI_API_KEY"},
       .KeyURL = "https://aistudio.google.com/apikey",
       .LoginFiles = {".gemini/oauth_creds.json"},
       .LoginCalls = false,
       .Note = "Personal Gemini, including Gemini 4 Neon, is the Antigravity card. Gemini CLI is a separate Google "
               "sign-in for an organization Code Assist license or an API key. Vexmoor does not sign in."},
  };
  return table;
}

const provider* providerByID(std::string_view id) {
  // The match is exact, case included. The caller gets a pointer into the static table, which it
  // must not free, or null for an unknown id.
  for (const provider& p : providers())
    if (p.ID == id) return &p;
  return nullptr;
}

// The optional fields path, signed_by, note and where are left out when empty, so a reader has to
// test for them; the others are written even when empty or false. The ordered type keeps the keys
// in the order they are set here.
nlohmann::ordered_json providerJSON(const providerState& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["company"] = s.Company;
  j["installed"] = s.Installed;
  if (!s.Path.empty()) j["path"] = s.Path;
  j["signed_in"] = s.SignedIn;
  if (!s.SignedBy.empty()) j["signed_by"] = s.SignedBy;
  j["key_url"] = s.KeyURL;
  if (!s.Note.empty()) j["note"] = s.Note;
  if (!s.Where.empty()) j["where"] = s.Where;
  return j;
}

// Rows follow the order of kLoginProviders, not that of the table, and an id with no table entry
// is skipped. The caller's function decides what each provider's row holds, so this one does no
// detection itself.
nlohmann::ordered_json loginRows(const std::function<nlohmann::ordered_json(const provider&)>& state) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const char* id : kLoginProviders)
    if (const provider* row = providerByID(std::string_view(id))) rows.push_back(state(*row));
  // This last row is fixed and does not pass through the callback: it is reported as installed and
  // signed in whatever the machine holds.
  rows.push_back({{"id", "vxm"},
                  {"name", "Vexmoor"},
                  {"company", "Vexmoor"},
                  {"installed", true},
                  {"signed_in", true},
                  {"signed_by", "vexmoor sign-in"},
                  {"key_url", ""}});
  return rows;
}

std::string othersHome() { return plat::homeDir(); }

std::string builtPath() {
  std::string home = othersHome();
  std::vector<std::string> dirs;
  // These folders are added whether or not they exist; findExe simply finds nothing in a missing
  // one.
  for (const char* d : {".local", ".grok", ".bun", ".npm-global", ".cargo"})
    dirs.push_back(homePath(home, std::string(d) + "/bin"));
  // npm's global folder: where `npm prefix -g` points when the person moved it.
  std::string npmPrefix = plat::getEnv("NPM_CONFIG_PREFIX");
  if (!npmPrefix.empty()) dirs.push_back(homePath(npmPrefix, "bin"));
  std::string joined;
  for (const auto& d : dirs) {
    if (!joined.empty()) joined += ':';
    joined += d;
  }
  std::string own = plat::getEnv("PATH");
  // The inherited PATH goes first, so a program the person already reaches wins over one of the
  // same name in the added folders. With PATH unset or empty the added folders stand alone,
  // without a leading colon.
  return own.empty() ? joined : own + ":" + joined;
}

std::string findExe(const std::string& name) {
  // Only bare command names are looked up. A name with a slash would be a path of its own, and
  // gets the same empty answer as a program that is not found.
  if (name.empty() || name.find('/') != std::string::npos) return "";
  std::string path = builtPath();
  size_t start = 0;
  // The test is <= and end falls back to the path's size, so the last entry needs no colon after
  // it. For "a:b", of size 3, start goes 0, 2, 4 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Shells read an empty PATH entry as the current folder; here it is passed over. start has
    // already moved on, so the loop still advances.
    if (dir.empty()) continue;
    std::string cand = homePath(dir, name);
    if (isExecutableFile(cand)) return cand;
  }
  return "";
}

// The order sets who wins: the inherited variables, then the built PATH, then the caller's extra
// entries. An extra "PATH=/x" therefore replaces the built one, and an extra variable replaces the
// inherited one of that name.
std::vector<std::string> procEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (const auto& e : runEnvironment())
    if (!base::hasPrefix(e, "PATH=")) all.push_back(e);
  all.push_back("PATH=" + builtPath());
  all.insert(all.end(), extra.begin(), extra.end());
  // Of two entries with one name the later one is what the child sees, where it stands.
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); i++) {
    std::string name = nameOf(all[i]);
    bool later = false;
    // Names are compared whole up to the first '=', so "A=1" does not clash with "AB=1".
    for (size_t k = i + 1; k < all.size() && !later; k++) later = nameOf(all[k]) == name;
    if (!later) out.push_back(all[i]);
  }
  return out;
}

// A login file counts by being there; its contents are not read, so it may be stale. The label
// returned matters, because detectProvider compares it with "login file" before it withdraws a
// sign-in.
std::pair<bool, std::string> providerLoginFound(const provider& row) {
  std::string home = othersHome();
  for (const auto& f : row.LoginFiles)
    if (fileExists(homePath(home, f))) return {true, "login file"};
  if (row.ID == "claude" && claudeLoginRecorded()) return {true, "account file"};
  return {false, ""};
}

bool claudeLoginRecorded() {
  if (!claudeEmail("").empty()) return true;
  // Accounts with an empty Dir are skipped because the call above has already asked for the empty
  // folder.
  for (const claudeAcct& a : claudeAccounts())
    if (!a.Dir.empty() && !claudeEmail(a.Dir).empty()) return true;
  return false;
}

providerState detectProvider(const provider& row, bool status) {
  providerState s{.ID = row.ID, .Name = row.Name, .Company = row.Company, .KeyURL = row.KeyURL, .Note = row.Note};
  s.Path = findExe(row.Cmd);
  s.Installed = !s.Path.empty();
  std::tie(s.SignedIn, s.SignedBy) = providerLoginFound(row);
  // wslDetect gets the state by reference, after the local search has filled it and before the
  // tests below read Installed and Where.
  wslDetect(row, s);
  // With status false no program is started, which keeps detection quick. A state with Where set
  // also ends here, so the status command runs only for an install without one.
  if (!status || !s.Installed || !s.Where.empty() || row.StatusArgs.empty()) return s;
  shortRun r = runShort(s.Path, row.StatusArgs, std::chrono::seconds(8));
  std::string out = base::lower(r.output);
  // Exit code 0 is not enough, as a program can succeed in reporting that nobody is signed in. The
  // output was lowered first, so "loggedIn": false is caught with or without the space.
  bool said = r.code == 0 && out.find("\"loggedin\": false") == std::string::npos &&
              out.find("\"loggedin\":false") == std::string::npos && out.find("not logged in") == std::string::npos;
  // The program's own yes outranks what the files showed. A run with a nonzero code changes
  // nothing, so the earlier finding stands.
  if (said) {
    s.SignedIn = true;
    s.SignedBy = "status command";
  } else if (s.SignedBy == "login file" && r.code == 0) {
    // The program itself says it is signed out: the login file is stale.
    s.SignedIn = false;
    s.SignedBy.clear();
  }
  return s;
}

}  // namespace vxm
