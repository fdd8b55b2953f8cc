/*
 * Decides which login a command runs under and later tells the user which one it was. The account
 * name comes from the arguments or the environment through takeAccount; pickAccount then turns it
 * into settings, mostly by setting or clearing configDir, and records the reason with
 * setAccountSource. Desktop accounts are folders under deskDataDir, and one is chosen only when
 * its store loads a login with a refresh token for the server. accountLine reads the recorded
 * reason back, so it is accurate only after pickAccount has run. That reason is a single
 * process-wide string without a lock.
 */
#include "core/account.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/text.h"
#include "core/client.h"
#include "core/kids.h"
#include "core/login.h"
#include "core/loginstore.h"
#include "core/links.h"
#include "core/settings.h"
#include "plat/fs.h"

namespace vxm {

// Returns the trimmed account name and the arguments without the account flag. The last flag wins,
// and a given flag beats the environment even when its value is empty.
std::pair<std::string, std::vector<std::string>> takeAccount(std::vector<std::string> args) {
  std::string name;
  bool given = false;
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" and everything after it are copied untouched, so an --account that follows stays
      // with the remaining arguments.
      out.insert(out.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    // The next argument is taken as the name whatever it looks like. An --account in last place
    // has no value and stays in the output.
    if (a == "--account" && i + 1 < args.size()) {
      name = args[++i];
      given = true;
      continue;
    }
    // The prefix is 10 characters long, so a bare "--account=" is not consumed and stays among the
    // arguments.
    if (base::hasPrefix(a, "--account=") && a.size() > 10) {
      name = a.substr(10);
      given = true;
      continue;
    }
    out.push_back(a);
  }
  if (!given) name = plat::getEnv("VEXMOOR_ACCOUNT");
  return {std::string(base::trimSpace(name)), out};
}

namespace {

// The starting value matters: pickAccount's final return sets no source, so "terminal" stands
// there by default.
std::string& sourceRef() {
  static std::string s = "terminal";
  return s;
}

// The commands that keep the terminal's own login even while the desktop app has an account.
bool keepsTerminal(const std::string& c) {
  // A constant table: a set built at the first call cost every run more than the look.
  static constexpr std::string_view words[] = {
      "login",       "logout", "git-setup", "git-credential", "git",      "remote", "xd",       "device", "desk",
      "desk-host",   "runner", "job",       "relay",          "pipe",     "others", "accounts", "wsl",    "mcp",
      "browser-mcp", "ssh",    "hello",     "token",          "open-url", "version"};
  return std::find(std::begin(words), std::end(words), c) != std::end(words) || base::hasPrefix(c, "__");
}

// An empty first address never matches, so a folder without an e-mail cannot be taken for an
// account.
bool sameEmail(const std::string& a, const std::string& b) { return !a.empty() && base::lower(a) == base::lower(b); }

// A failed read and a blank file both give an empty string, which callers treat as no value.
std::string readTrimmed(const std::string& path) {
  auto body = base::readFile(path, 1 << 16);
  if (!body) return {};
  return std::string(base::trimSpace(*body));
}

}  // namespace

const std::string& accountSource() { return sourceRef(); }
void setAccountSource(std::string source) { sourceRef() = std::move(source); }

// The override is used as it is, without the "/vexmoor" suffix. An empty result means no data
// folder is known; callers must test for it before appending a path, or they would look under the
// root.
std::string deskDataDir() {
  std::string d = plat::getEnv("VEXMOOR_DESK_DIR");
  if (!d.empty()) return d;
  std::string data = plat::dataHome();
  return data.empty() ? std::string() : data + "/vexmoor";
}

// Maps an account name to one folder name. ASCII letters, digits and - . _ @ stay, other ASCII
// becomes one underscore, and a longer character becomes one underscore per UTF-8 byte: "a/bé"
// gives "a_b__".
std::string deskSafeName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    // The unsigned cast keeps bytes from 0x80 up out of the ASCII branch and gives isalnum a value
    // it accepts.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '@';
      out += keep ? static_cast<char>(c) : '_';
      i++;
      continue;
    }
    auto [cp, len] = base::decodeRune(std::string_view(name).substr(i));
    // The length test separates a broken byte from a properly encoded U+FFFD, which is three bytes
    // long. Stepping by exactly one byte also keeps the loop moving.
    if (cp == base::kRuneError && len <= 1) {
      out += "___";  // a byte that is not UTF-8
      i++;
      continue;
    }
    out.append(len, '_');
    i += len;
  }
  // These names would point at the accounts folder itself or its parent.
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

std::string deskAccountDir(const std::string& name, const std::string& server, const settings& s) {
  std::string desk = deskDataDir();
  std::string n(base::trimSpace(name));
  if (desk.empty() || n.empty()) return {};
  std::string dir = desk + "/accounts/" + deskSafeName(n);
  auto login = storeForDir(dir, s)->load(server);
  if (login && !login->RefreshToken.empty()) return dir;
  return {};
}

// The account folder whose e-mail is `email` in any letter case: an e-mail names one account
// however it is typed, while folder names stay exact (they are the app's).
static std::string deskAccountByEmail(const std::string& email, const std::string& server, const settings& s) {
  std::string desk = deskDataDir();
  if (desk.empty() || email.find('@') == std::string::npos) return {};
  std::error_code ec;
  std::vector<std::string> names;
  // With the error code overload, a missing accounts folder gives an empty loop instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(desk + "/accounts", ec))
    names.push_back(e.path().filename());
  // Directory order is unspecified; sorting makes the same folder win each time when two carry the
  // same e-mail.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string dir = desk + "/accounts/" + n;
    if (!sameEmail(readTrimmed(dir + "/email.txt"), std::string(base::trimSpace(email)))) continue;
    auto login = storeForDir(dir, s)->load(server);
    // A match without a usable login does not end the search, so a later folder with the same
    // e-mail can still be chosen.
    if (login && !login->RefreshToken.empty()) return dir;
  }
  return {};
}

// Returns the recorded name without checking it; pickAccount passes it to deskAccountDir to learn
// whether a login is behind it.
std::string deskCurrentAccount() {
  std::string desk = deskDataDir();
  if (desk.empty()) return {};
  return readTrimmed(desk + "/current-account.txt");
}

std::vector<std::string> deskAccounts() {
  std::vector<std::string> out;
  std::string desk = deskDataDir();
  if (desk.empty()) return out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(desk + "/accounts", ec))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string email = readTrimmed(desk + "/accounts/" + n + "/email.txt");
    if (!email.empty()) out.push_back(email);
  }
  return out;
}

bool sameDir(const std::string& a, const std::string& b) { return cleanPath(a) == cleanPath(b); }

// Tries the sources in a fixed order: environment token, desktop tab, named account, configured
// folder, then the desktop's current account. Success is an empty error with s updated in place;
// each error return leaves s as it was.
base::Error pickAccount(const std::string& command, const std::string& account, const std::string& server,
                        settings& s) {
  const std::string& A = account;
  if (!envToken().first.empty()) {
    setAccountSource("token");
    if (!A.empty()) return base::newError("--account and VEXMOOR_TOKEN both name an account; use one");
    return {};
  }
  std::string cfg = s.configDir.value_or("");
  bool inTab = !cfg.empty() && kidFolder(cfg).first;
  if (inTab) {
    if (base::lower(A) == "terminal") {
      s.configDir.reset();
      // Leaving the tab also means leaving its credential setting: the saved terminal value comes
      // back if there is one, otherwise "file" is cleared. Any other value is kept.
      if (!s.terminalCredentials.empty()) s.credentials = s.terminalCredentials;
      else if (s.credentials == "file") s.credentials.reset();
      setAccountSource("terminal");
      return {};
    }
    // This comes after the "terminal" case, so a login that names the terminal account has already
    // returned and is not refused.
    if (command == "login")
      return base::newError(
          "vxm login: this Vexmoor Desktop tab is already signed in with a login of its own (it ends with the tab); a "
          "second sign-in here would list as another device. For this computer's terminal login: "
          "VEXMOOR_ACCOUNT=terminal vxm login");
    if (!A.empty()) {
      auto login = storeOf(s)->load(server);
      if (login && sameEmail(login->Email, A)) {
        setAccountSource("desktop-tab");
        return {};
      }
      return base::newError(
          "--account: this is a Vexmoor Desktop tab, signed in as its own tab login; it can use that or --account "
          "terminal, not the Desktop's own sign-in");
    }
  } else if (!A.empty()) {
    if (base::lower(A) == "terminal") {
      s.configDir.reset();
      setAccountSource("terminal");
      return {};
    }
    std::string dir = deskAccountDir(A, server, s);
    // The folder name is tried first and is exact in letter case; the e-mail lookup then catches
    // the same address typed in another case.
    if (dir.empty()) dir = deskAccountByEmail(A, server, s);
    if (!dir.empty()) {
      s.configDir = dir;
      setAccountSource("desktop-named");
      return {};
    }
    if (!cfg.empty()) {
      auto login = storeOf(s)->load(server);
      if (login && sameEmail(login->Email, A)) {
        setAccountSource("config-dir");
        return {};
      }
    }
    // The terminal's own login: the default folder.
    settings terminal = s;
    // Works on a copy, so s keeps its folder unless the terminal login turns out to be the named
    // one.
    terminal.configDir.reset();
    auto own = storeOf(terminal)->load(server);
    if (own && sameEmail(own->Email, A)) {
      s = terminal;
      setAccountSource("terminal");
      return {};
    }
    std::vector<std::string> list = deskAccounts();
    if (own && !own->Email.empty()) list.push_back(own->Email + " (terminal)");
    if (!list.empty()) {
      std::string joined;
      for (const auto& e : list) joined += (joined.empty() ? "" : ", ") + e;
      return base::errorf("no account {} is signed in on this computer; signed in: {}", A, joined);
    }
    return base::errorf("no account {} is signed in on this computer (none is; vxm login)", A);
  }
  // No account named.
  if (!cfg.empty()) {
    // This only chooses the label; configDir stays as given. A configured folder that is also the
    // desktop's current account is reported as "desktop".
    std::string src = "config-dir";
    if (inTab) src = "desktop-tab";
    else {
      std::string cur = deskCurrentAccount();
      std::string dir = cur.empty() ? std::string() : deskAccountDir(cur, server, s);
      if (!dir.empty() && sameDir(dir, cfg)) src = "desktop";
    }
    setAccountSource(src);
    return {};
  }
  // Commands in the keepsTerminal table, such as login, skip this and keep the default folder.
  // Others move to the desktop's current account if it has a usable login.
  if (!keepsTerminal(command)) {
    std::string cur = deskCurrentAccount();
    std::string dir = cur.empty() ? std::string() : deskAccountDir(cur, server, s);
    if (!dir.empty()) {
      s.configDir = dir;
      setAccountSource("desktop");
      return {};
    }
  }
  return {};
}

std::string accountEmail(client& c, const base::Context& ctx) {
  // With a fixed token the stored login may belong to someone else, so its e-mail is not used and
  // me() is asked instead. A failure there gives an empty string.
  if (c.fixedToken.empty() && c.store) {
    auto login = c.store->load(c.server);
    if (login && !login->Email.empty()) return login->Email;
  }
  account a;
  auto raw = me(c, ctx, a);
  if (!raw) return {};
  return !a.email.empty() ? a.email : a.user;
}

std::string accountLine(client& c, const base::Context& ctx) {
  static const std::map<std::string, std::string> phrases = {
      {"terminal", "this terminal's login"},
      {"token", "VEXMOOR_TOKEN"},
      {"desktop", "Vexmoor Desktop's account on this computer"},
      {"desktop-named", "--account, a Vexmoor Desktop account here"},
      {"desktop-tab", "this Vexmoor Desktop tab's own login"},
      {"config-dir", "this login folder"},
  };
  std::string email = accountEmail(c, ctx);
  auto it = phrases.find(accountSource());
  // A source missing from the table is printed as its raw word, so a new one still shows up before
  // it has a phrase.
  std::string phrase = it == phrases.end() ? accountSource() : it->second;
  return "as " + (email.empty() ? std::string("an unknown account") : email) + " (" + phrase + ")";
}

}  // namespace vxm
