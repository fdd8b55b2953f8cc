#include "core/commands.h"

#include "core/client.h"
#include "core/help.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

commandRow pending(std::vector<std::string> words, bool failFast = false, const char* prefix = nullptr) {
  std::string name = words.front();
  return commandRow{std::move(words),
                    [name](client&, const base::Context&, const args_t&) { return unavailableCommand(name); },
                    failFast, prefix};
}

commandResult errOnly(base::Error e) { return {0, std::move(e)}; }

}  // namespace

const std::vector<commandRow>& commandTable() {
  static const std::vector<commandRow> rows = {
      pending({"tui"}),
      pending({"login"}, true),
      pending({"ready"}, true),
      pending({"whoami", "status"}),
      pending({"logout"}),
      pending({"git-setup"}),
      pending({"git-credential"}),
      pending({"git"}),
      {{"fw"}, [](client& c, const base::Context&, const args_t& rest) { return errOnly(fwCmd(c, rest)); }},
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
      pending({"runner", "runners"}),
      pending({"job", "jobs"}, false, "vxm job:"),
      pending({"tv"}, false, "vxm tv:"),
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
      {{"relay"},
       [](client& c, const base::Context&, const args_t& rest) -> commandResult {
         if (flagValue(rest, "--sock", "").empty()) {
           (void)c.stderr_->write(usageText());
           return {2, {}};
         }
         return unavailableCommand("relay");
       }},
  };
  return rows;
}

}  // namespace vxm
