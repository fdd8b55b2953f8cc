// The command table: the rows every feature exports, in the lookup order of the words people
// know. A word no feature answers yet keeps its place as a row that says so.
#include <algorithm>

#include "box/box.h"
#include "core/client.h"
#include "core/commands.h"
#include "help.h"
#include "shell.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

commandRow pending(std::vector<std::string> words, bool failFast = false, const char* prefix = nullptr) {
  std::string name = words.front();
  return commandRow{std::move(words),
                    [name](client&, const base::Context&, const args_t&) { return unavailableCommand(name); }, failFast,
                    prefix, false};
}

// The relay's row prints the program's general usage text, which only the shell knows.
commandRow relayRow() {
  return {{"relay"}, [](client& c, const base::Context& ctx, const args_t& rest) -> commandResult {
            std::string sock = flagValue(rest, "--sock", "");
            if (sock.empty()) {
              (void)c.stderr_->write(usageText());
              return {2, {}};
            }
            return {0, relay(c, ctx, sock, flagValue(rest, "--proto", "vxmd1"))};
          }};
}

// Every word in lookup order; the features' rows take the places of their words.
std::vector<commandRow> places() {
  return {
      pending({"tui"}),
      pending({"login"}, true),
      pending({"ready"}, true),
      pending({"whoami", "status"}),
      pending({"logout"}),
      pending({"git-setup"}),
      pending({"git-credential"}),
      pending({"git"}),
      pending({"fw"}),
      pending({"github"}),
      pending({"usage"}),
      pending({"others"}),
      pending({"wsl"}),
      pending({"accounts"}),
      pending({"desk-host"}),
      pending({"open-url"}),
      pending({"attention"}),
      pending({"pages"}),
      pending({"server"}),
      pending({"files"}),
      pending({"mcp"}),
      pending({"browser-mcp"}),
      pending({"desk"}),
      pending({"desk-login"}),
      pending({"remote"}),
      pending({"xd"}),
      pending({"room"}),
      pending({"ask"}, false, "vxm ask:"),
      pending({"bug"}, false, "vxm bug:"),
      pending({"sidebar"}, false, "vxm sidebar:"),
      pending({"sessions"}, false, "vxm sessions:"),
      pending({"device"}, false, "vxm device:"),
      pending({"issue", "issues"}),
      pending({"release", "releases"}),
      pending({"org", "orgs", "team"}),
      pending({"propose", "proposal", "proposals"}),
      pending({"project"}),
      pending({"social"}),
      pending({"ssh"}),
      pending({"narration"}),
      pending({"theme"}),
      pending({"token"}),
      pending({"pipe"}),
      relayRow(),
  };
}

}  // namespace

const std::vector<commandRow>& commandTable() {
  static const std::vector<commandRow> rows = [] {
    std::vector<commandRow> built;
    for (const commandSet& set : featureSets()) built.insert(built.end(), set.rows.begin(), set.rows.end());
    std::vector<commandRow> out = places();
    for (commandRow& place : out) {
      auto it = std::find_if(built.begin(), built.end(),
                             [&](const commandRow& r) { return r.words.front() == place.words.front(); });
      if (it == built.end()) continue;
      place = std::move(*it);
      built.erase(it);
    }
    // Rows of a feature that has no place yet come last, in their feature's order.
    out.insert(out.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
    return out;
  }();
  return rows;
}

}  // namespace vxm
