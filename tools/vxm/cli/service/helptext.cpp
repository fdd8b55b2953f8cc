// The service commands' rows and usage texts, composed from each command's own file.
#include <string>

#include "ask.h"
#include "bug.h"
#include "core/client.h"
#include "service/service.h"
#include "sidebar.h"
#include "svc.h"

namespace vxm {

// Each row ties a command word to a small function that passes on the client, the context and the
// remaining words. A new command needs its row here and, for its help, an entry under usage. The
// help of room goes in as a function because roomHelp composes its text on the first call; the
// constants go in directly.
commandSet serviceCommands() {
  using rest_t = const std::vector<std::string>&;
  return {.rows =
              {
                  {{"usage"},
                   [](client& c, const base::Context& ctx, rest_t rest) {
                     // usage, room and social give back only an error, so the row pairs it with
                     // exit code 0. ask, bug and sidebar build their own commandResult and choose
                     // the code themselves.
                     return commandResult{0, usageCmd(c, ctx, rest)};
                   }},
                  {{"room"},
                   [](client& c, const base::Context& ctx, rest_t rest) {
                     return commandResult{0, roomCmd(c, ctx, rest)};
                   }},
                  {{"ask"},
                   [](client& c, const base::Context& ctx, rest_t rest) { return askCmd(c, ctx, rest); },
                   false,
                   "vxm ask:"},
                  {{"bug"},
                   [](client& c, const base::Context& ctx, rest_t rest) { return bugCmd(c, ctx, rest); },
                   false,
                   "vxm bug:"},
                  {{"sidebar"},
                   [](client& c, const base::Context& ctx, rest_t rest) { return sidebarCmd(c, ctx, rest); },
                   false,
                   "vxm sidebar:"},
                  {{"social"},
                   [](client& c, const base::Context& ctx, rest_t rest) {
                     return commandResult{0, socialCmd(c, ctx, rest)};
                   }},
              },
          .usage = {
              {"usage", kUsageHelp},
              {"bug", kBugHelp},
              {"sidebar", kSidebarHelp},
              {"ask", kAskUsage},
              {"social", {}, socialHelp},
              {"room", {}, roomHelp},
          }};
}

}  // namespace vxm
