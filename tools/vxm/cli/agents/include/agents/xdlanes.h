// The lanes of the cross-device agent service: which agent session ran in which lane.
#pragma once

#include <map>
#include <string>

namespace vxm {

/// One lane as a session's row sees it.
struct xdLaneRef {
  std::string Name;  ///< the lane's name
  std::string Dir;   ///< its folder
  std::string Want;  ///< its wanted state
};

/// Agent session id to its lane. Never fails; empty when there are no lanes.
std::map<std::string, xdLaneRef> xdLaneIndex();

}  // namespace vxm
