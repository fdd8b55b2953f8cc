// The table of named commands the dispatcher looks words up in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// A command's exit code and error.
using commandResult = std::pair<int, base::Error>;

/// One row: its words, what it runs (already adapted to what the row passes), whether it
/// sets failFast first, the prefix of rows that print their own error line, whether this build
/// carries the command at all, and the words after it that this build does not carry yet (the
/// general help names both kinds in its closing line).
struct commandRow {
  std::vector<std::string> words;
  std::function<commandResult(client&, const base::Context&, const std::vector<std::string>&)> run;
  bool failFast = false;
  const char* ownPrefix = nullptr;
  bool built = true;
  std::vector<std::string> unbuiltWords;
};

/// A command word's usage text: what `vxm help WORD` and `vxm WORD --help` print. A text
/// composed from parts (aligned columns) comes from `compose` at the first ask, so no start
/// pays for making it.
struct usageEntry {
  std::string_view word;
  std::string_view text;
  std::string_view (*compose)() = nullptr;

  std::string_view get() const { return compose ? compose() : text; }
};

/// What a feature adds to the program: its command rows, the usage texts of its command
/// words, and help topics that are not command words (`vxm help TOPIC` only).
struct commandSet {
  std::vector<commandRow> rows;
  std::vector<usageEntry> usage;
  std::vector<usageEntry> topics;
};

/// The core's commands: login, whoami and status, logout, token, fw, and version's text.
commandSet coreCommands();

/// The error of a command whose subsystem this build does not carry yet.
class notBuilt : public base::ErrorNode {
 public:
  explicit notBuilt(std::string word) : word(std::move(word)) {}
  std::string text() const override { return word + " is not available in this build"; }
  std::string word;
};

/// The error of a command this build does not carry: "WORD is not available in this build".
base::Error notAvailable(const std::string& word);
commandResult unavailableCommand(const std::string& word);

/// `vxm version [--json]`.
base::Error versionCmd(client& c, const std::vector<std::string>& rest);
/// `vxm fw ...`.
base::Error fwCmd(client& c, const std::vector<std::string>& args);

}  // namespace vxm
