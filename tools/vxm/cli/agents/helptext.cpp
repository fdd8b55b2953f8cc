// The usage text and the command row of `vxm others`.
#include <algorithm>
#include <string_view>

#include "agents/accounts.h"
#include "agents/agents.h"
#include "agents/projects.h"
#include "core/client.h"
#include "core/exitcode.h"

namespace vxm {

namespace {

// Maps the command words `others`, `accounts` and `wsl` to their handlers. Each row is a lambda
// that passes the client, the context and the remaining arguments straight on, so subcommands and
// flags are parsed by the handler. Only `others` has a usage entry here; its text is a raw string,
// so the spacing typed below is the column layout the reader sees.
constexpr std::string_view kOthersHelp =
    R"txt(vxm others list|providers|call PROVIDER TASK|usage|setup   the other agent programs on this computer
  list                  their sessions here and inside WSL, newest first (--json for scripts)
  providers             which of them are installed and signed in (--status asks each program, --json)
  call PROVIDER TASK    give one of them a task and print its answer ([--write] [--cwd DIR] [--model M] [--secs N])
  allowed PROVIDER      whether calls to it may run here (Settings > Accounts, vxm accounts enable)
  usage                 how much of each account's usage windows is used, and where each number came from (--refresh)
  setup                 which developer tools and agent programs are installed, with their versions
  view-open --code CODE the sessions and usage your computers published for your phone (vxm accounts phone-code)
)txt";

}  // namespace

commandSet agentsCommands() {
  return {.rows = {{{"others"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      // The first member is a fixed 0 in all three rows; the handler's own result
                      // travels in the second.
                      return commandResult{0, othersCmd(c, ctx, rest)};
                    }},
                   {{"accounts"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, accountsCmd(c, ctx, rest)};
                    }},
                   {{"wsl"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, wslCmd(c, ctx, rest)};
                    }}},
          .usage = {{"others", kOthersHelp}}};
}

}  // namespace vxm
