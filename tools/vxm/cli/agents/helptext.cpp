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

constexpr std::string_view kProjectHelp =
    R"txt(vxm project find|adopt   the folders Claude Code worked in on this computer
  find [WORDS] [--all] [--json]        every project folder, newest first (--all: home and scratch folders too)
  adopt [PATH|NAME] [--resume [SID]] [--cloud [--repo NAME]] [--json] [--no-record]
                                       one project's sessions, what they did and its background workers; records it
                                       so Vexmoor Desktop lists all its sessions, resumes one in a tab, or copies it
                                       to your Vexmoor git
vxm project attach OWNER/NAME --to OWNER/PROJECT
  attach a repo you can write to a project you are on: everyone on it can
  read and clone it (write stays yours). detach takes it off.
vxm project save|push [DIR] [-m MESSAGE]   the same as vxm git save
)txt";

}  // namespace

commandSet agentsCommands() {
  return {.rows = {{{"others"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, othersCmd(c, ctx, rest)};
                    }},
                   {{"accounts"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, accountsCmd(c, ctx, rest)};
                    }},
                   {{"project"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) -> commandResult {
                      if (!rest.empty() && (rest[0] == "help" || rest[0] == "--help"))
                        return {0, c.stdout_->write(std::string(kProjectHelp))};
                      return projectCmd(c, ctx, rest);
                    }},
                   {{"wsl"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      return commandResult{0, wslCmd(c, ctx, rest)};
                    }}},
          .usage = {{"others", kOthersHelp}, {"project", kProjectHelp}}};
}

}  // namespace vxm
