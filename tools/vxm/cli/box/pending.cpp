// The chat command: its subcommands first, then the line UI or a headless run.
#include "box/box.h"
#include "chat.h"
#include "core/commands.h"

namespace vxm {

// The chat subcommands work already; the line UI and headless runs come with the chat itself.
base::Error chat(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  if (auto [handled, err] = chatSubcommand(c, ctx, args); handled) return err;
  if (auto [handled, err] = chatCmd2(c, ctx, args); handled) return err;
  return chatLine(c, ctx, args);
}

}  // namespace vxm
