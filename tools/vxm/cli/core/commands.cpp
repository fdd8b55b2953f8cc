#include "core/commands.h"

#include "core/client.h"
#include "core/login.h"
#include "core/service.h"
#include "helptext.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

commandResult errOnly(base::Error e) { return {0, std::move(e)}; }

}  // namespace

base::Error notAvailable(const std::string& word) { return base::makeError<notBuilt>(word); }

commandResult unavailableCommand(const std::string& word) { return {1, notAvailable(word)}; }

commandSet coreCommands() {
  namespace ht = helptext;
  return {
      .rows =
          {
              {{"login"},
               [](client& c, const base::Context& ctx, const args_t& rest) { return errOnly(login(c, ctx, rest)); },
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
              {{"fw"}, [](client& c, const base::Context&, const args_t& rest) { return errOnly(fwCmd(c, rest)); }},
              {{"token"},
               [](client& c, const base::Context& ctx, const args_t&) {
                 auto tok = accessToken(c, ctx, "");
                 if (!tok) return errOnly(tok.error());
                 return errOnly(c.stdout_->write(*tok + "\n"));
               }},
          },
      .usage =
          {
              {"whoami", ht::whoami},
              {"status", ht::status},
              {"token", ht::token},
              {"logout", ht::logout},
              {"version", ht::version},
          },
  };
}

}  // namespace vxm
