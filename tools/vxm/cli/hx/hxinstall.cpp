// The system-install guard of group chats: a shared chat installs only into the person's own
// folders, never with an administrator or a system package manager.
#include <algorithm>
#include <cctype>
#include <map>

#include "base/text.h"
#include "hxcmd.h"

namespace vxm {

namespace {

// Maps a program name to the subcommands that count as a system change; "brew list" passes because
// "list" is missing from its row. Entries must be lower case, since hxSystemChange lowers the
// arguments before it looks them up. pacman has no row because its actions are option letters,
// which hxSystemChange reads itself.
const std::map<std::string, std::set<std::string>>& packageManagers() {
  static const std::map<std::string, std::set<std::string>> t = {
      {"brew",
       {"install", "reinstall", "upgrade", "uninstall", "remove", "rm", "tap", "untap", "link", "unlink", "update",
        "cleanup", "autoremove", "pin", "unpin", "bundle", "services", "postinstall"}},
      {"port", {"install", "uninstall", "upgrade", "selfupdate", "sync", "activate", "deactivate"}},
      {"apt",
       {"install", "reinstall", "remove", "purge", "upgrade", "full-upgrade", "dist-upgrade", "update", "autoremove"}},
      {"apt-get", {"install", "reinstall", "remove", "purge", "upgrade", "dist-upgrade", "update", "autoremove"}},
      {"dnf", {"install", "reinstall", "remove", "erase", "upgrade", "update", "autoremove"}},
      {"yum", {"install", "reinstall", "remove", "erase", "upgrade", "update", "autoremove"}},
      {"zypper", {"install", "in", "remove", "rm", "update", "up", "dist-upgrade", "dup"}},
      {"apk", {"add", "del", "upgrade", "update"}},
      {"snap", {"install", "remove", "refresh"}},
      {"flatpak", {"install", "uninstall", "update"}},
      {"choco", {"install", "upgrade", "uninstall", "update"}},
      {"scoop", {"install", "uninstall", "update", "reset"}},
      {"winget", {"install", "upgrade", "uninstall", "remove", "add", "update"}},
  };
  return t;
}

bool isAdmin(const std::string& n) { return n == "sudo" || n == "doas" || n == "su" || n == "pkexec" || n == "runas"; }

// Accepts the bare option or its "=value" form: "--scope=user" matches "--scope", while "--scoped"
// doesn't, because the character right after the option must be '='.
bool matchesOpt(std::string_view w, std::string_view opt) {
  return w == opt || (w.size() > opt.size() && w.starts_with(opt) && w[opt.size()] == '=');
}

bool anyMatches(const hxWords& args, std::initializer_list<std::string_view> opts) {
  for (const auto& a : args)
    for (auto o : opts)
      if (matchesOpt(a, o)) return true;
  return false;
}

}  // namespace

// The first word that qualifies wins, so {"--scope=machine", "--scope", "user"} gives "machine".
// An absent option and one that stands last without a value both give an empty string, so a caller
// can't tell them apart.
std::string hxArgAfter(const hxWords& words, std::string_view option) {
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == option) {
      if (i + 1 < words.size()) return words[i + 1];
      continue;
    }
    if (w.size() > option.size() && w.starts_with(option) && w[option.size()] == '=')
      return w.substr(option.size() + 1);
  }
  return {};
}

// Returns the system change that one split command would make, worded for the refusal text, or an
// empty string when it finds none.
std::string hxSystemChange(const hxWords& in) {
  size_t i = 0;
  // Steps over leading assignments, so "FOO=1 pkexec true" is judged from pkexec on. A word
  // starting with '/' ends the run even if it holds '=', since it is a program path.
  while (i < in.size() && in[i].find('=') != std::string::npos && !in[i].starts_with("-") && !in[i].starts_with("/"))
    i++;
  if (i == in.size()) return {};
  hxWords words(in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
  // Has to come before hxStripWrappers, which takes sudo off as well: "env sudo apt install x" is
  // reported as apt install, but with sudo in front the administrator is the finding.
  if (std::string n = hxProgName(words[0]); isAdmin(n)) return "`" + n + "` (an administrator)";
  words = hxStripWrappers(std::move(words));
  if (words.empty()) return {};
  std::string name = hxProgName(words[0]);
  hxWords args;
  for (size_t k = 1; k < words.size(); k++) args.push_back(base::lower(words[k]));
  // The subcommand is the first argument without a leading dash, so "apt-get -y install x" gives
  // "install".
  std::string sub;
  for (const auto& a : args)
    if (!a.starts_with("-")) {
      sub = a;
      break;
    }
  if (name == "pacman") {
    // Reads words, not args, because the case of the letter matters here: "-Syu" is a finding and
    // "-Qs" isn't, and lowered options would match none of 'S', 'R' and 'U'.
    for (size_t k = 1; k < words.size(); k++) {
      const std::string& w = words[k];
      if (w.size() >= 2 && w[0] == '-' && w[1] != '-' && (w[1] == 'S' || w[1] == 'R' || w[1] == 'U'))
        return "`pacman " + w + "`";
    }
    return {};
  }
  const auto& table = packageManagers();
  if (name == "winget") {
    bool scoped = anyMatches(args, {"--scope"});
    // at() throws if the winget row is ever removed from the table. "--scope=User" passes because
    // args are already lower case. The return below keeps a user-scoped install away from the
    // general lookup, which would refuse it.
    if (table.at("winget").count(sub) && (!scoped || hxArgAfter(args, "--scope") != "user"))
      return "`winget " + sub + "` (for every account; --scope user installs only for this person)";
    return {};
  }
  if (name == "msiexec") return "`msiexec`";
  if (name == "installer") return anyMatches(args, {"-pkg"}) ? "`installer -pkg`" : "";
  if (name == "xcode-select") return anyMatches(args, {"--install"}) ? "`xcode-select --install`" : "";
  if (name == "softwareupdate")
    return anyMatches(args, {"-i", "--install", "-ia", "--all"}) ? "`softwareupdate --install`" : "";
  if (auto it = table.find(name); it != table.end() && it->second.count(sub)) return "`" + name + " " + sub + "`";
  return {};
}

// An empty result means the command may run; otherwise the result is the refusal to show.
std::string hxGuardInstall(const std::string& chat, std::string_view command, std::string_view system) {
  if (!hxGroupChat(chat) || command.find("VXM_SYSTEM_INSTALL=1") != std::string_view::npos) return {};
  // The first finding ends the search: in "echo hi && dnf upgrade" the echo part yields nothing
  // and dnf upgrade is reported.
  for (const auto& words : hxSplitFor(command, system)) {
    std::string finding = hxSystemChange(words);
    if (finding.empty()) continue;
    return "not run: " + finding +
           " changes this computer's system software, which everything on it shares; a shared chat installs only in "
           "the person's own folders. For arduino-cli, the board core and its libraries run `vxm fw setup` (no "
           "administrator, into ~/.vexmoor/fw, a few minutes the first time), then `vxm fw build DIR`. Other tools: "
           "the user-space way in /lib/vxm/boards/install.md (~/.local/bin, a venv, winget --scope user). Only if the "
           "person asked for this by name, start the command with VXM_SYSTEM_INSTALL=1.";
  }
  return {};
}

}  // namespace vxm
