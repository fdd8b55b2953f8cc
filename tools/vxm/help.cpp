// Deciding what asks for help, and serving the help topics. The texts live in helptext.cpp.
#include "help.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/commands.h"
#include "helptext.h"
#include "shell.h"

namespace vxm {

namespace {

namespace ht = helptext;

// The usage texts of command words: every feature's, then those of commands not built yet.
const std::vector<usageEntry>& usageTexts() {
  static const std::vector<usageEntry> all = [] {
    std::vector<usageEntry> out;
    for (const commandSet& set : featureSets()) out.insert(out.end(), set.usage.begin(), set.usage.end());
    out.insert(out.end(), {
                              {"accounts", ht::accounts},
                              {"desk", ht::desk},
                              {"ssh", ht::ssh},
                          });
    return out;
  }();
  return all;
}

// Help topics that are not command words.
std::optional<std::string_view> topicTextFor(std::string_view word) {
  for (const commandSet& set : featureSets())
    for (const auto& e : set.topics)
      if (e.word == word) return e.get();
  return std::nullopt;
}

// Commands that print their own help when asked with their own help word.
// `release` reads its token file before anything, its usage text too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> delegatedHelp{{
    {"issue", "help"},
    {"issues", "help"},
    {"project", "help"},
    {"social", "help"},
    {"room", "help"},
    {"propose", "help"},
    {"proposal", "help"},
    {"proposals", "help"},
    {"ask", "help"},
    {"device", "help"},
    {"login", "--help"},
    {"attention", "--help"},
    {"browser-mcp", "--help"},
    {"release", "help"},
    {"releases", "help"},
}};

// Commands for which "-h" or "--help" anywhere after the command word asks for help.
constexpr std::array<std::string_view, 12> helpAnywhere{
    "whoami",    "status",  "usage", "ready",     "token", "logout",
    "git-setup", "version", "tui",   "narration", "theme", "github",
};

struct envEntry {
  std::string_view name;
  std::string_view meaning;  // empty: made at print time
};

constexpr std::array<envEntry, 19> envTable{{
    {"BROWSER", "none: the same as VXM_NO_BROWSER=1"},
    {"VEXMOOR_CONFIG_DIR", "where the login and settings live (also --config-dir DIR, first on the line)"},
    {"VEXMOOR_TERMINAL_CREDENTIALS",
     "file: where --account terminal finds the terminal login from a Desktop tab (default: the Keychain on a Mac)"},
    {"VEXMOOR_TOKEN", "a token every command uses as is, instead of the login (vxm token prints one; never refreshed)"},
    {"VEXMOOR_TOKEN_FILE", "a file whose first line is that token"},
    {"VEXMOOR_URL", ""},
    {"VXM_GIT_TOKEN_FILE",
     "a file holding a project token of Vexmoor's git (in its project-token form); vxm issue uses it instead of a "
     "login"},
    {"VXM_HOST", "1: tools on this computer (--host); yes: and allow them all (--host-yes)"},
    {"VXM_LOGIN_NO_REMOTE", "1: vxm login does not join this device to your devices (--no-remote)"},
    {"VXM_NO_BROWSER", "1: never open a browser (print the address)"},
    {"VXM_NO_HOST_TOOLS", "1: never offer tools on this computer"},
    {"VXM_PROJECT", "OWNER/PROJECT for vxm issue / project / propose"},
    {"VXM_RESUME_WAIT_S", "seconds a reconnect looks for a parked turn to start again (default 60)"},
    {"VXM_SESSION", "vxm -p: go on in this chat (the same as --resume ID)"},
    {"VXM_STATS", "1: bytes and time per turn on stderr (vxm -p -v)"},
    {"VXM_STEPS_LOG", "FILE: one line per tool step, appended"},
    {"VXM_TURN_CAP", "seconds: every turn's cap (the same as vxm -p --timeout)"},
    {"VXM_TURN_CAP_GRACE", "seconds a block still running gets at the cap (default 60)"},
    {"VXM_UPDATE_WAIT_S", "seconds to wait while Vexmoor updates (default 900)"},
}};

std::optional<std::string_view> usageTextFor(std::string_view word) {
  for (const auto& e : usageTexts())
    if (e.word == word) return e.get();
  return std::nullopt;
}

const std::string_view* delegatedWordFor(std::string_view word) {
  for (const auto& [w, help] : delegatedHelp)
    if (w == word) return &help;
  return nullptr;
}

bool isHelpOption(std::string_view w) { return w == "-h" || w == "--help"; }

// Help output is best effort: a closed stdout is no reason to change the exit code.
void say(base::Writer& w, std::string_view text) { (void)w.write(text); }

}  // namespace

namespace {

// The general usage text without its last line, which says what this build lacks.
const std::string& generalText() {
  static const std::string text =
      std::string(helptext::general) + fmt::format(fmt::runtime(helptext::generalClosing), defaultServer);
  return text;
}

// The commands the general text names that this build does not carry, in the text's order,
// from the command table: whole commands, then the words of a command that are missing.
std::string unbuiltLine() {
  std::vector<std::string> names;
  for (const std::string& word : usageWords()) {
    const auto& table = commandTable();
    auto row = std::ranges::find_if(
        table, [&](const commandRow& r) { return std::ranges::find(r.words, word) != r.words.end(); });
    if (row == table.end()) continue;
    if (!row->built) {
      names.push_back(word);
    } else if (!row->unbuiltWords.empty()) {
      names.push_back(fmt::format("{} {}", word, fmt::join(row->unbuiltWords, "|")));
    }
  }
  if (names.empty()) return {};
  return fmt::format("Not in this build yet: {}.\n", fmt::join(names, ", "));
}

}  // namespace

const std::vector<std::string>& usageWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    const std::string& text = generalText();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto f = base::fields(std::string_view(text).substr(start, end - start));
      if (f.size() >= 2 && f[0] == "vxm" && f[1][0] != '-' && std::find(out.begin(), out.end(), f[1]) == out.end())
        out.push_back(f[1]);
      start = end + 1;
    }
    return out;
  }();
  return words;
}

const std::string& usageText() {
  static const std::string text = generalText() + unbuiltLine();
  return text;
}

std::string envHelp() {
  std::string out = "Environment variables vxm reads (the ones meant for people and scripts):\n";
  for (const auto& e : envTable) {
    std::string meaning =
        e.meaning.empty() ? fmt::format("the server (default {})", defaultServer) : std::string(e.meaning);
    out += fmt::format("  {:<20} {}\n", e.name, meaning);
  }
  return out;
}

std::pair<bool, std::vector<std::string>> helpIntercept(client& c, std::vector<std::string> args) {
  if (args.size() < 2) return {false, std::move(args)};
  const std::string& first = args[0];
  const std::string& second = args[1];
  bool asked = isHelpOption(second) || second == "help";
  if (!asked && std::ranges::find(helpAnywhere, first) != helpAnywhere.end())
    asked = std::any_of(args.begin() + 1, args.end(), [](const std::string& w) { return isHelpOption(w); });
  if (!asked) return {false, std::move(args)};

  if (const auto* help = delegatedWordFor(first)) return {false, {first, std::string(*help)}};
  // The desktop app's words get its one line here; "vxm help desk" gives the whole list.
  if (first == "desk") {
    say(*c.stdout_, helptext::deskLine);
    return {true, std::move(args)};
  }
  if (const auto text = usageTextFor(first)) {
    say(*c.stdout_, *text);
    return {true, std::move(args)};
  }
  return {false, std::move(args)};
}

bool helpRunsCommand(const std::string& topic) { return delegatedWordFor(topic) != nullptr; }

int helpTopic(client& c, const std::string& topic) {
  if (topic.empty() || topic == "commands") {
    say(*c.stdout_, usageText());
    return 0;
  }
  if (const auto text = topicTextFor(topic)) {
    say(*c.stdout_, *text);
    return 0;
  }
  if (topic == "env") {
    say(*c.stdout_, envHelp());
    return 0;
  }
  if (topic == "exit" || topic == "codes" || topic == "exit-codes") {
    say(*c.stdout_, exitCodesText());
    return 0;
  }
  if (topic == "json") {
    say(*c.stdout_, helptext::json);
    return 0;
  }
  if (const auto text = usageTextFor(topic)) {
    say(*c.stdout_, *text);
    return 0;
  }
  // A fresh context: the command's own context ends on a signal, and the delegated help
  // must still print when the person has just pressed Ctrl-C at something else.
  if (const auto* help = delegatedWordFor(topic))
    return dispatch(c, base::Context::background(), {topic, std::string(*help)});
  say(*c.stderr_,
      fmt::format("vxm help: no topic {} (topics: exit-codes, env, json, agents, or a command)\n", base::quote(topic)));
  return 2;
}

}  // namespace vxm
