/*
 * Holds the table of slash commands and answers two lookups on it: prefix matches for the
 * completion list, and exact words for running a command. Short forms such as "/exit" are known
 * only to the exact lookup. A third function sorts the words after "/theme" into a theme and a
 * scheme.
 */
#include "tui/slash.h"

#include <array>

#include "base/text.h"
#include "tui/tui.h"

namespace vxm {

namespace {

constexpr std::array<slashCmd, 12> kCommands{{
    {"/new", "", "start a new chat"},
    {"/stop", "", "stop the running reply"},
    {"/pin", "", "pin or unpin this chat"},
    {"/archive", "", "archive or unarchive this chat"},
    {"/rename", "NAME", "rename this chat"},
    {"/delete", "", "delete this chat (asks first)"},
    {"/theme", "ID [day|night|auto]", "the account theme (every app)"},
    {"/mail", "", "open Mail"},
    {"/calendar", "", "open the calendar"},
    {"/settings", "", "open Settings"},
    {"/close", "", "close this tab"},
    {"/quit", "", "leave vxm tui (sessions keep running)"},
}};

}  // namespace

std::span<const slashCmd> slashCommands() { return kCommands; }

// The pointers lead into the static table, so they outlive the returned vector.
std::vector<const slashCmd*> slashMatches(std::string_view input) {
  std::vector<const slashCmd*> out;
  // A space or newline ends the command word, so "/rename " offers nothing.
  if (!input.starts_with('/') || input.find_first_of(" \n") != std::string_view::npos) return out;
  for (const slashCmd& c : kCommands)
    if (c.name.starts_with(input)) out.push_back(&c);
  return out;
}

std::string_view slashWord(std::string_view word) {
  if (word == "/cal") return "/calendar";
  if (word == "/exit") return "/quit";
  if (word == "/cancel") return "/stop";
  for (const slashCmd& c : kCommands)
    if (c.name == word) return c.name;
  return {};
}

std::pair<std::string, std::string> slashThemeArgs(const std::vector<std::string>& words) {
  std::string theme, scheme;
  for (const std::string& w : words) {
    std::string low = base::lower(w);
    // A later word replaces an earlier one of its kind.
    if (std::string s = schemeWord(low); !s.empty()) scheme = s;
    else theme = low;
  }
  return {theme, scheme};
}

}  // namespace vxm
