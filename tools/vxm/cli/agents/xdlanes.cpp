// The lane index as the agents' lists ask for it: the lanes themselves are read by the
// agent-session folder above this one, which installs its reader in the adoption links.
#include "agents/adopt.h"
#include "agents/xdlanes.h"

namespace vxm {

std::map<std::string, xdLaneRef> xdLaneIndex() {
  const auto& l = adoptLinksNow();
  return l.lanes ? l.lanes() : std::map<std::string, xdLaneRef>();
}

}  // namespace vxm
