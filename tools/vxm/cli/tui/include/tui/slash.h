// The chat tab's slash commands: the table the completion list shows, the words it takes, and
// how "/theme" reads its words.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxm {

struct slashCmd {
  std::string_view name;  ///< with its "/"
  std::string_view args;  ///< the argument's label; empty when it takes none
  std::string_view help;
};

/// The twelve commands, in the completion list's order.
std::span<const slashCmd> slashCommands();

/// The completion list for an input text: while it is "/" and letters with no blank or line
/// break, every command whose name begins with it (case-sensitive), in table order.
std::vector<const slashCmd*> slashMatches(std::string_view input);

/// A command word as it runs: "/cal", "/exit" and "/cancel" are the words they stand for; a
/// word of no command (case counts) is empty, and the text then goes to the box.
std::string_view slashWord(std::string_view word);

/// "/theme"'s words: (theme id, scheme), each empty when not given, the last of a sort counting.
std::pair<std::string, std::string> slashThemeArgs(const std::vector<std::string>& words);

}  // namespace vxm
