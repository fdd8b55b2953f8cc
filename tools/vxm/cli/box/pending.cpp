// The box console and the chat line UI arrive later; until then they say so.
#include "box/box.h"
#include "box/chat.h"
#include "core/commands.h"

namespace vxm {

std::pair<int, base::Error> term(client&, const base::Context&, const std::vector<std::string>&) {
  return unavailableCommand("term");
}

// The chat subcommands work already; the line UI and headless runs come with the chat itself.
base::Error chat(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  if (auto [handled, err] = chatSubcommand(c, ctx, args); handled) return err;
  if (auto [handled, err] = chatCmd2(c, ctx, args); handled) return err;
  return chatLine(c, ctx, args);
}

}  // namespace vxm
