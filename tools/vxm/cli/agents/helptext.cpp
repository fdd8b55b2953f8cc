// The usage text of `vxm others`, and the command rows of `vxm others` and `vxm xd`.
#include <algorithm>
#include <string_view>

#include "agents/accounts.h"
#include "agents/agents.h"
#include "agents/hook.h"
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
)txt";

// The xd words the general help names that this build does not carry yet.
const std::vector<std::string> kXdUnbuilt = {
    "on",     "off",  "status", "join",  "config", "checkout", "start", "ls",   "send",          "events",    "wait",
    "attach", "move", "agents", "login", "allow",  "deny",     "stop",  "keys", "allow_session", "interrupt", "answer"};

// `vxm xd hook` needs no sign-in; "--status" anywhere before a "--" picks the status line.
commandResult xdCmd(client& c, const base::Context&, const std::vector<std::string>& args) {
  std::string w = args.empty() ? std::string() : args[0];
  if (w == "hook") {
    bool status = false;
    for (size_t i = 1; i < args.size() && args[i] != "--"; i++) status = status || args[i] == "--status";
    return {0, xdHookCmd(*c.stdin_, *c.stdout_, status)};
  }
  if (std::ranges::find(kXdUnbuilt, w) != kXdUnbuilt.end()) {
    // Said here rather than by the dispatcher, which would name only the first word.
    (void)c.stderr_->write("vxm: " + notAvailable("xd " + w).text() + "\n");
    return {0, base::makeError<exitError>(1)};
  }
  return {0, errUsage("vxm xd: hook [--status]")};
}

}  // namespace

commandSet agentsCommands() {
  return {.rows = {{{"others"},
                    [](client& c, const base::Context&, const std::vector<std::string>& rest) {
                      return commandResult{0, othersCmd(c, rest)};
                    }},
                   {.words = {"xd"}, .run = xdCmd, .unbuiltWords = kXdUnbuilt},
                   {{"accounts"},
                    [](client& c, const base::Context&, const std::vector<std::string>& rest) {
                      return commandResult{0, accountsCmd(c, rest)};
                    }}},
          .usage = {{"others", kOthersHelp}}};
}

}  // namespace vxm
