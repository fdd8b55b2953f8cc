// The rows and usage texts of runner, job and tv.
#include "core/client.h"
#include "internal.h"
#include "runner/runner.h"

namespace vxm {

// Builds the table that ties the words runner, job and tv to their handlers and usage texts. Each
// row's lambda passes the client, context and remaining words on unchanged; runner and job have
// fixed help texts, while tv's comes from a function.
commandSet runnerCommands() {
  using rest_t = const std::vector<std::string>&;
  return {.rows =
              {
                  {{"runner", "runners"},
                   [](client& c, const base::Context& ctx, rest_t rest) {
                     // runnerCmd returns just an error, so the code is filled in here.
                     return commandResult{0, runnerCmd(c, ctx, rest)};
                   }},
                  {{"job", "jobs"},
                   [](client& c, const base::Context& ctx, rest_t rest) { return jobCmd(c, ctx, rest); },
                   false,
                   "vxm job:"},
                  {{"tv"},
                   [](client& c, const base::Context& ctx, rest_t rest) { return tvCmd(c, ctx, rest); },
                   false,
                   "vxm tv:"},
              },
          .usage = {
              {"runner", kRunnerHelp},
              {"job", kJobHelp},
              {"tv", {}, tvHelp},
          }};
}

}  // namespace vxm
