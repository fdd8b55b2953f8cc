#include "core/commands.h"

#include "box/box.h"
#include "core/client.h"
#include "core/help.h"
#include "core/login.h"
#include "core/service.h"
#include "hx/hx.h"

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
      {{"login"},
       [](client& c, const base::Context& ctx, const args_t& rest) { return errOnly(login(c, ctx, rest)); },
       true},
      {{"ready"},
       [](client& c, const base::Context& ctx, const args_t&) {
         return errOnly(ready(c, ctx, std::chrono::seconds(900)));
       },
       true},
      {{"whoami", "status"},
       [](client& c, const base::Context& ctx, const args_t& rest) {
         bool asJSON = flagValue(rest, "--output-format", "") == "json";
         for (const auto& a : rest) {
           if (a == "--") break;
           if (a == "--json") asJSON = true;
         }
         return errOnly(whoami(c, ctx, asJSON));
       }},
      {{"logout"}, [](client& c, const base::Context& ctx, const args_t&) { return errOnly(logout(c, ctx)); }},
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
      {{"files"},
       [](client& c, const base::Context& ctx, const args_t& rest) { return errOnly(filesCmd(c, ctx, rest)); }},
      pending({"mcp"}),
      pending({"browser-mcp"}),
      pending({"desk"}),
      {{"desk-login"},
       [](client& c, const base::Context& ctx, const args_t& rest) { return errOnly(deskLoginCmd(c, ctx, rest)); }},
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
      {{"narration"},
       [](client& c, const base::Context& ctx, const args_t& rest) {
         return errOnly(narrationCmd(c, ctx, rest, *c.stdout_));
       }},
      pending({"theme"}),
      {{"token"},
       [](client& c, const base::Context& ctx, const args_t&) {
         auto tok = accessToken(c, ctx, "");
         if (!tok) return errOnly(tok.error());
         return errOnly(c.stdout_->write(*tok + "\n"));
       }},
      {{"pipe"},
       [](client& c, const base::Context& ctx, const args_t& rest) {
         return errOnly(pipe(c, ctx, flagValue(rest, "--proto", "vxmd1")));
       }},
      {{"relay"},
       [](client& c, const base::Context& ctx, const args_t& rest) -> commandResult {
         std::string sock = flagValue(rest, "--sock", "");
         if (sock.empty()) {
           (void)c.stderr_->write(usageText());
           return {2, {}};
         }
         return errOnly(relay(c, ctx, sock, flagValue(rest, "--proto", "vxmd1")));
       }},
  };
  return rows;
}

}  // namespace vxm
