// The service commands' rows and usage texts, composed from each command's own file.
#include <string>

#include "ask.h"
#include "bug.h"
#include "core/client.h"
#include "service/service.h"
#include "svc.h"

namespace vxm {

commandSet serviceCommands() {
  using rest_t = const std::vector<std::string>&;
  return {.rows =
              {
                  {{"ask"},
                   [](client& c, const base::Context& ctx, rest_t rest) { return askCmd(c, ctx, rest); },
                   false,
                   "vxm ask:"},
                  {{"bug"},
                   [](client& c, const base::Context& ctx, rest_t rest) { return bugCmd(c, ctx, rest); },
                   false,
                   "vxm bug:"},
              },
          .usage = {
              {"bug", kBugHelp},
              {"ask", kAskUsage},
          }};
}

}  // namespace vxm
