// The table of named commands the dispatcher looks words up in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// A command's exit code and error.
using commandResult = std::pair<int, base::Error>;

/// One row: its words, what it runs (already adapted to what the row passes), whether it
/// sets failFast first, and the prefix of rows that print their own error line.
struct commandRow {
  std::vector<std::string> words;
  std::function<commandResult(client&, const base::Context&, const std::vector<std::string>&)> run;
  bool failFast = false;
  const char* ownPrefix = nullptr;
};

/// The rows in lookup order (version and help are the dispatcher's own).
const std::vector<commandRow>& commandTable();

/// The error of a command this build does not carry: "WORD is not available in this build".
base::Error notAvailable(const std::string& word);
commandResult unavailableCommand(const std::string& word);

/// `vxm version [--json]`.
base::Error versionCmd(client& c, const std::vector<std::string>& rest);
/// `vxm fw ...`.
base::Error fwCmd(client& c, const std::vector<std::string>& args);

}  // namespace vxm
