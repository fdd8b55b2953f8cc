// "Agents never ask": the settings file, the decision whether it is in force, the device owner,
// `vxm desk never-ask`, the screen test for a permission prompt and the per-session modes.
#include "deskhost/noask.h"
#include "deskhost/open.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "agents/claudecopy.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/loginstore.h"
#include "core/settings.h"
#include "deskhost/deskhost.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/sysinfo.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

using ojson = nlohmann::ordered_json;

std::string acctKey(const std::string& account) { return base::lower(base::trimSpace(account)); }

// The setting's lock in this process; every writer replaces the whole file, so between
// processes the last writer wins.
std::mutex& noAskMu() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static std::mutex m;
  return m;
}

// Reads leniently: a value that is no object gives the defaults, and a member of the wrong type
// counts as absent, so "on": "true" (a string) leaves On false. The type is tested before get,
// which would throw on a mismatch.
noAskSet setOf(const nlohmann::json& v) {
  noAskSet s;
  if (!v.is_object()) return s;
  auto flag = [&](const char* k) { return v.contains(k) && v[k].is_boolean() && v[k].get<bool>(); };
  auto text = [&](const char* k) {
    return v.contains(k) && v[k].is_string() ? v[k].get<std::string>() : std::string();
  };
  s.On = flag("on");
  s.At = text("at");
  s.Coordinator = text("coordinator");
  // Both switches are stored as opt-outs, so a file that lacks them means the default, on.
  s.CommandsOff = flag("commands_off");
  s.ProjectsOff = flag("projects_off");
  return s;
}

// Members in sorted order, as the file keeps them.
nlohmann::json setJSON(const noAskSet& s) {
  // Empty strings and unset opt-outs are left out, while "on" is written either way; setOf reads a
  // missing member back as the same default.
  nlohmann::json v = nlohmann::json::object();
  if (!s.At.empty()) v["at"] = s.At;
  if (s.CommandsOff) v["commands_off"] = true;
  if (!s.Coordinator.empty()) v["coordinator"] = s.Coordinator;
  v["on"] = s.On;
  if (s.ProjectsOff) v["projects_off"] = true;
  return v;
}

// Takes no lock itself, so callers hold noAskMu. Keys come back as spelled in the file, and
// callers normalise them. A file that can't be read or parsed gives an empty map, the same as no
// file.
std::map<std::string, noAskSet> readAll(const std::string& path) {
  std::map<std::string, noAskSet> all;
  auto body = base::readRegularFile(path, kPrefFileLimit);
  if (!body) return all;
  auto doc = base::jsonParse(*body);
  if (!doc || !doc->is_object()) return all;
  for (auto it = doc->begin(); it != doc->end(); ++it) all[it.key()] = setOf(it.value());
  return all;
}

}  // namespace

// The ordered type keeps members in the order they are added here, and the tests compare the
// encoded text, so moving a line changes the output.
ojson noAskState::json() const {
  ojson j;
  j["on"] = On;
  j["set"] = Set;
  j["owner"] = Owner;
  if (!Why.empty()) j["why"] = Why;
  if (!Coordinator.empty()) j["coordinator"] = Coordinator;
  j["commands"] = Commands;
  j["projects"] = Projects;
  j["projects_set"] = ProjectsSet;
  return j;
}

// A non-empty variable replaces the whole path, not just the directory; stateDir then plays no
// part.
std::string noAskPath(const std::string& stateDir) {
  std::string named = plat::getEnv("VEXMOOR_DESK_NOASK_FILE");
  return named.empty() ? stateDir + "/agents-never-ask.json" : named;
}

// Reads the file at every call, so a change made by another process shows at the next decision. An
// account without an entry gets the defaults: off, with neither opt-out set.
noAskSet noAskFor(const std::string& stateDir, const std::string& account) {
  std::lock_guard lk(noAskMu());
  auto all = readAll(noAskPath(stateDir));
  std::string key = acctKey(account);
  // A key written by hand may carry capitals or blanks; it still names the account.
  for (const auto& [k, v] : all)
    if (acctKey(k) == key) return v;
  return {};
}

// A read-change-write of the whole file under the lock. The callback runs while the mutex is held,
// and std::mutex is not recursive, so it must not call noAskFor or setNoAsk.
base::Error setNoAsk(const std::string& stateDir, const std::string& account,
                     const std::function<void(noAskSet&)>& change) {
  std::string key = acctKey(account);
  if (key.empty()) return base::newError(std::string(kNoAskSignIn) + ": the setting belongs to an account");
  std::lock_guard lk(noAskMu());
  std::string path = noAskPath(stateDir);
  std::map<std::string, noAskSet> all;
  // Rewrites the keys in normal form and drops blank ones. If two spellings name one account, the
  // first in byte order is kept, which is also the one noAskFor returns.
  for (auto& [k, v] : readAll(path)) {
    std::string norm = acctKey(k);
    if (!norm.empty() && !all.count(norm)) all[norm] = v;
  }
  // operator[] creates a default entry for a new account, so the change starts from defaults; the
  // other accounts' entries are carried over.
  change(all[key]);
  nlohmann::json doc = nlohmann::json::object();  // a map: keys in byte order
  for (const auto& [k, v] : all) doc[k] = setJSON(v);
  (void)base::makeDirs(std::filesystem::path(path).parent_path().string(), 0700);
  return base::writeFileAtomic(path, base::jsonEncode(doc, true) + "\n", 0600);
}

// The first failing test fills Why, and an empty Why is what lets the setting take force. Order
// matters for the reason shown: account "b@y" on a lent sign-in with owner "a@x" is told about the
// owner, not about the lending.
noAskState noAskDecide(const std::string& account, const std::string& owner, bool lent, const noAskSet& set) {
  noAskState s;
  std::string a = acctKey(account), o = acctKey(owner);
  s.Owner = !a.empty() && !o.empty() && a == o;
  if (a.empty()) s.Why = kNoAskSignIn;
  else if (o.empty()) s.Why = "no device owner is on record on this computer";
  else if (!s.Owner) s.Why = "only this computer's owner (" + std::string(base::trimSpace(owner)) + ") can turn it on";
  else if (lent) s.Why = "this app runs on a sign-in lent to a command line";
  s.On = set.On && s.Why.empty();
  // Keeps the stored wish apart from On, so a status can say that it is set but not in force.
  s.Set = set.On;
  s.Commands = s.On && !set.CommandsOff;
  // Depends on Why but not on set.On: for the signed-in owner with the setting off, Commands is
  // false while Projects is true.
  s.Projects = s.Why.empty() && !set.ProjectsOff;
  s.ProjectsSet = !set.ProjectsOff;
  s.Coordinator = set.Coordinator;
  return s;
}

// An empty result stands for a missing, unreadable or malformed file alike, and noAskDecide then
// gives the reason that no owner is on record.
std::string deskDeviceOwner(const std::string& stateDir) {
  auto body = base::readRegularFile(deskOwnerFile(stateDir), 4096);
  if (!body) return "";
  std::string t(base::trimSpace(*body));
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // Trimming came first, so "a@x\n" passes while "a@x\nb@y" is refused.
  if (t.size() > 200 || t.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return "";
  return t;
}

// The marker file's presence is the whole signal; its contents are not read.
bool deskLentLogin(const client& c) {
  plat::FileInfo fi;
  return !plat::statPath(configDirOf(c.settings) + "/lent-login", false, fi);
}

// No value means that no owner is on record, which callers can tell from false. The login is
// looked up for c.server, so one saved for another service leaves the account empty and the answer
// is false.
std::optional<bool> noAskHere(client& c) {
  const std::string stateDir = deskStateDir(c);
  std::string owner = deskDeviceOwner(stateDir);
  if (owner.empty()) return std::nullopt;
  std::string account;
  if (c.store)
    if (auto login = c.store->load(c.server)) account = login->Email;
  return noAskDecide(account, owner, deskLentLogin(c), noAskFor(stateDir, account)).On;
}

bool noAskProvider(const std::string& p) {
  return p == "claude" || p == "codex" || p == "grok" || p == "gemini" || p == "agy";
}

// Turns the tail of the screen into plain lower-case text with single blanks, then looks for the
// question followed closely by its first choice near the end.
bool noAskPromptOnScreen(std::string_view screen) {
  if (screen.size() > 6000) screen = screen.substr(screen.size() - 6000);
  std::string plain;
  plain.reserve(screen.size());
  for (size_t i = 0; i < screen.size();) {
    char ch = screen[i];
    if (ch != '\x1b' || i + 1 >= screen.size()) {
      plain.push_back(ch);
      i++;
      continue;
    }
    char k = screen[i + 1];
    size_t j = i + 2;
    // A control sequence is parameters, then intermediate bytes, then one final byte from 0x40 to
    // 0x7e. For "\x1b[36m" j passes "36", finds "m", and one blank replaces the five bytes.
    if (k == '[') {
      while (j < screen.size() && ((screen[j] >= '0' && screen[j] <= '9') || screen[j] == ';' || screen[j] == '?')) j++;
      while (j < screen.size() && screen[j] >= 0x20 && screen[j] <= 0x2f) j++;
      if (j < screen.size() && screen[j] >= 0x40 && screen[j] <= 0x7e) {
        // A blank instead of nothing keeps words apart where a cursor move stood between them:
        // "Do\x1b[5Cyou" becomes "do you".
        plain.push_back(' ');
        i = j + 1;
        continue;
      }
    } else if (k == ']') {
      // The title text is dropped up to its closing BEL. With no BEL in the buffer, the code falls
      // through and copies the bytes as text.
      size_t bel = screen.find('\x07', j);
      if (bel != std::string_view::npos) {
        plain.push_back(' ');
        i = bel + 1;
        continue;
      }
    } else if (k == '=' || k == '>' || k == '(' || k == ')') {
      // Takes the one selector byte, such as the B of "\x1b(B". The cast is needed because isalnum
      // is undefined for negative char values.
      if (j < screen.size() && std::isalnum(static_cast<unsigned char>(screen[j]))) j++;
      plain.push_back(' ');
      i = j;
      continue;
    }
    // Reached for an unknown or cut-off sequence: just the ESC byte is copied, and the scan goes
    // on with the byte after it.
    plain.push_back(ch);
    i++;
  }
  std::string text;
  text.reserve(plain.size());
  for (char ch : base::lower(plain)) {
    bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
    if (space) {
      // Runs of blanks shrink to one, so a phrase matches across line breaks and padding, and the
      // distances below don't count that padding.
      if (!text.empty() && text.back() != ' ') text.push_back(' ');
    } else {
      text.push_back(ch);
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // rfind takes the last occurrence of both phrases, so the newest prompt is the one judged.
  size_t i = text.rfind("do you want"), j = text.rfind("1. yes");
  if (i == std::string::npos || j == std::string::npos || j <= i) return false;
  // Both distances are measured from the start of "1. yes": back to the question, and on to the
  // end of the text, the choice itself included. A distance of 399 passes and 400 fails.
  if (j - i >= 400 || text.size() - j >= 400) return false;
  // The hint belongs to the input box; after the choices it means the prompt has gone.
  return text.find("for shortcuts", j) == std::string::npos;
}

// ---- the command

base::Error deskNeverAskCmd(client& c, const std::vector<std::string>& args) {
  const std::string stateDir = deskStateDir(c);
  // Options are looked for up to "--" and not beyond it.
  std::vector<std::string> words(args.begin(), std::find(args.begin(), args.end(), "--"));
  // With a flag as first argument the verb is status, so `never-ask --json` prints the state.
  std::string verb = args.empty() || base::hasPrefix(args[0], "-") ? "status" : args[0];
  auto option = [&](const std::string& name) -> std::optional<std::string> {
    // The first occurrence wins, and an option that is the last word has no value and reads as
    // absent.
    for (size_t i = 0; i + 1 < words.size(); i++)
      if (words[i] == name) return words[i + 1];
    return std::nullopt;
  };
  bool asJSON = std::find(words.begin(), words.end(), "--json") != words.end();
  std::string account = std::string(base::trimSpace(option("--account").value_or("")));
  if (account.empty()) account = deskDeviceOwner(stateDir);
  std::string coord = std::string(base::trimSpace(option("--coordinator").value_or("")));
  if (!coord.empty() && !validRef(coord))
    return base::errorf("--coordinator takes PROVIDER:SID (vxm desk session ls shows them), not {}",
                        base::quote(coord));
  const base::Error noOwner =
      base::newError("no device owner is on record on this computer yet: open Vexmoor Desktop and sign in first");
  std::string second = args.size() > 1 ? args[1] : "";

  base::Error err;
  if (verb == "on" || verb == "off") {
    if (account.empty()) return noOwner;
    err = setNoAsk(stateDir, account, [&](noAskSet& s) {
      s.On = verb == "on";
      s.At = localStamp();
      // Written just when given, so a plain on or off keeps the coordinator chosen earlier.
      if (!coord.empty()) s.Coordinator = coord;
    });
  } else if (verb == "status") {
    if (!coord.empty() && !account.empty())
      err = setNoAsk(stateDir, account, [&](noAskSet& s) { s.Coordinator = coord; });
  } else if (verb == "commands" || verb == "projects") {
    if (second != "on" && second != "off")
      return base::newError(
          verb == "commands"
              ? "usage: vxm desk never-ask commands on|off [--account EMAIL] (on: follow Agents never ask, the default)"
              : "usage: vxm desk never-ask projects on|off [--account EMAIL] (on, the default: a shared project's "
                "group chat runs your own asks on this computer)");
    if (account.empty()) return noOwner;
    // The conditional yields a reference to one of the two fields, and the value is inverted
    // because they are opt-outs: "commands off" sets CommandsOff to true.
    err = setNoAsk(stateDir, account,
                   [&](noAskSet& s) { (verb == "commands" ? s.CommandsOff : s.ProjectsOff) = second == "off"; });
  } else {
    return base::newError(
        "usage: vxm desk never-ask on|off|status|commands on|off|projects on|off [--coordinator PROVIDER:SID] "
        "[--account EMAIL]");
  }
  if (err) return err;

  // Read back from disk after the change, so the report shows what is stored and in force, not
  // what was asked for.
  noAskState st = noAskDecide(account, deskDeviceOwner(stateDir), deskLentLogin(c), noAskFor(stateDir, account));
  if (asJSON) return printJSON(*c.stdout_, st.json());
  std::string out = fmt::format("Agents never ask ({}): {}\n", account,
                                st.On    ? "on"
                                : st.Set ? "set, but not in force: " + st.Why
                                         : "off");
  if (st.On)
    out += std::string("Covers: agent tabs and their sub-agents, the browser pane, and ") +
           (st.Commands ? "commands from your own chats (Today and 1:1) run on this computer with no Allow sheet, each "
                          "shown in the chat; "
                        : "commands from your chats still ask (never-ask commands off); ") +
           "never group chats, other accounts or a lent sign-in.\n";
  if (st.Projects)
    out +=
        "Run commands in shared projects: on. A group chat of a project you share runs your own asks on this "
        "computer, each shown in the chat; never anyone else's ask, never their computer.\n";
  else if (st.ProjectsSet) out += "Run commands in shared projects: not in force: " + st.Why + "\n";
  else
    out +=
        "Run commands in shared projects: off. A shared project's group chat asks first (its switch above the "
        "message box).\n";
  if (!st.Coordinator.empty()) out += "Questions go to: " + st.Coordinator + "\n";
  out +=
      "Agent tabs started from now on follow it; a running tab keeps the mode it started with until it starts "
      "again.\n";
  return c.stdout_->write(out);
}

// ---- session modes

namespace {

// Separate from noAskMu because the two files are independent; neither one's users wait for the
// other's.
std::mutex& modesMu() {
  static std::mutex m;
  return m;
}

constexpr size_t kModesKept = 500;

// Records without a Sid are skipped, and a later record for the same provider and session replaces
// an earlier one. A missing time reads as 0, which sorts as oldest. The caller holds modesMu.
std::map<std::string, sessMode> readModes(const std::string& path) {
  std::map<std::string, sessMode> out;
  auto body = base::readRegularFile(path, kPrefFileLimit);
  if (!body) return out;
  auto doc = base::jsonParse(*body);
  if (!doc || !doc->is_array()) return out;
  for (const auto& r : *doc) {
    if (!r.is_object()) continue;
    sessMode m;
    auto text = [&](const char* k) {
      return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : std::string();
    };
    m.Provider = text("Provider");
    m.Sid = text("Sid");
    m.Mode = text("Mode");
    m.Tab = r.contains("Tab") && r["Tab"].is_boolean() && r["Tab"].get<bool>();
    m.At = r.contains("At") && r["At"].is_number_integer() ? r["At"].get<int64_t>() : 0;
    if (m.Sid.empty()) continue;
    out[m.Provider + ":" + m.Sid] = std::move(m);
  }
  return out;
}

}  // namespace

// noAskLearnMode ignores names that are not listed here, so an unknown mode doesn't reach a tab.
bool learnableMode(const std::string& m) {
  return m == "default" || m == "plan" || m == "acceptEdits" || m == "auto" || m == "dontAsk";
}

std::string sessModesPath(const std::string& stateDir) { return stateDir + "/session-modes.json"; }

std::map<std::string, sessMode> loadSessModes(const std::string& stateDir) {
  std::lock_guard lk(modesMu());
  return readModes(sessModesPath(stateDir));
}

// Merges the records into the stored ones: sessions not mentioned stay, and an empty mode forgets
// its session.
void saveSessModes(const std::string& stateDir, const std::vector<sessMode>& records, int64_t now) {
  std::lock_guard lk(modesMu());
  auto all = readModes(sessModesPath(stateDir));
  bool changed = false;
  for (const auto& r : records) {
    if (r.Sid.empty()) continue;
    std::string key = r.Provider + ":" + r.Sid;
    auto it = all.find(key);
    if (r.Mode.empty()) {
      if (it != all.end()) {
        all.erase(it);
        changed = true;
      }
      continue;
    }
    // An unchanged mode keeps its old time, so At tells when the mode last changed, not when it
    // was last seen.
    if (it != all.end() && it->second.Mode == r.Mode && it->second.Tab == r.Tab) continue;
    sessMode m = r;
    m.At = now;
    all[key] = std::move(m);
    changed = true;
  }
  if (!changed) return;
  std::vector<sessMode> list;
  for (auto& [k, m] : all) list.push_back(m);
  // The list comes from the map in key order, and a stable sort keeps that order among equal
  // times, so which of them are dropped is predictable.
  std::stable_sort(list.begin(), list.end(), [](const sessMode& a, const sessMode& b) { return a.At < b.At; });
  // Drops from the oldest end: with 501 records one goes. The size test is needed, since stepping
  // back 500 from the end of a shorter list is undefined.
  if (list.size() > kModesKept) list.erase(list.begin(), list.end() - kModesKept);
  ojson arr = ojson::array();
  for (const auto& m : list) {
    ojson r;
    r["Provider"] = m.Provider;
    r["Sid"] = m.Sid;
    r["Mode"] = m.Mode;
    // A false Tab and a zero time are left out; readModes gives the same values back for missing
    // members.
    if (m.Tab) r["Tab"] = true;
    if (m.At) r["At"] = m.At;
    arr.push_back(std::move(r));
  }
  (void)base::makeDirs(stateDir, 0700);
  (void)base::writeFileAtomic(sessModesPath(stateDir), base::jsonEncode(arr), 0600);
}

std::optional<sessMode> sessModeOf(const std::string& stateDir, const std::string& provider, const std::string& sid) {
  auto all = loadSessModes(stateDir);
  auto it = all.find(provider + ":" + sid);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

}  // namespace vxm
