// The commands this folder adds to the program and their usage texts.
#include "app.h"
#include "core/client.h"
#include "tui/tui.h"

namespace vxm {

namespace {

constexpr std::string_view kThemeHelp =
    R"txt(vxm theme [list|ID] [auto|day|night]   the colours of every app on your account
  list    the themes there are
  ID      use that theme
  auto    follow this computer's light or dark setting; day and night fix one of them
)txt";

constexpr std::string_view kTuiHelp =
    R"txt(vxm tui   the full-screen client (it needs a terminal; vxm chat is the line UI)
)txt";

}  // namespace

// Each command stands in two places, a handler in `rows` and its text in `usage`, under the same
// name; a new command needs both.
commandSet tuiCommands() {
  return {.rows = {{{"tui"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>&) {
                      // Further arguments are ignored here: the vector has no name and tuiCmd does
                      // not get it.
                      return commandResult{0, tuiCmd(c, ctx)};
                    }},
                   {{"theme"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>& rest) {
                      // `rest` goes on unchecked, so themeCmd has to handle missing or unknown
                      // words itself.
                      return commandResult{0, themeCmd(c, ctx, rest, *c.stdout_)};
                    }}},
          .usage = {{"tui", kTuiHelp}, {"theme", kThemeHelp}}};
}

}  // namespace vxm
