/*
 * Builds the table of box commands: rows pair a name with the lambda that runs it, while usage and
 * topics map names to help texts. The lambdas give functions with different parameters one common
 * signature, and errOnly turns the error they return into a commandResult.
 */
#include "box/box.h"
#include "core/client.h"
#include "helptext.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

// The first field is 0 even when e holds an error, so the outcome travels in the error alone.
commandResult errOnly(base::Error e) { return {0, std::move(e)}; }

}  // namespace

// Usage also lists names without a row in this table, such as chat, relay and term, so a help
// entry does not imply a row.
commandSet boxCommands() {
  namespace ht = helptext;
  return {
      .rows =
          {
              {{"ready"},
               [](client& c, const base::Context& ctx, const args_t&) {
                 // Passes a limit of 900 seconds, which is 15 minutes.
                 return errOnly(ready(c, ctx, std::chrono::seconds(900)));
               },
               true},
              {{"files"},
               [](client& c, const base::Context& ctx, const args_t& rest) { return errOnly(filesCmd(c, ctx, rest)); }},
              {{"narration"},
               [](client& c, const base::Context& ctx, const args_t& rest) {
                 return errOnly(narrationCmd(c, ctx, rest, *c.stdout_));
               }},
              {{"pipe"},
               [](client& c, const base::Context& ctx, const args_t& rest) {
                 return errOnly(pipe(c, ctx, flagValue(rest, "--proto", "vxmd1")));
               }},
          },
      .usage =
          {
              {"chat", ht::chat},
              {"--line", ht::chat},
              {"narration", ht::narration},
              {"ready", ht::ready},
              {"pipe", ht::pipe},
              {"relay", ht::relay},
              {"term", ht::term},
              {"files", ht::files},
          },
      .topics =
          {
              {"-p", ht::headless},
              {"print", ht::headless},
              {"agents", ht::headless},
              {"headless", ht::headless},
          },
  };
}

}  // namespace vxm
