// The box console and the chat arrive with the box link; until then they say so.
#include "box/box.h"
#include "core/commands.h"

namespace vxm {

std::pair<int, base::Error> term(client&, const base::Context&, const std::vector<std::string>&) {
  return unavailableCommand("term");
}

base::Error chat(client&, const base::Context&, const std::vector<std::string>&) { return notAvailable("chat"); }

}  // namespace vxm
