// The lane index. This build keeps no lanes yet (the resume entries and lane folders come
// with the cross-device service), so every session is outside any lane.
#include "agents/xdlanes.h"

namespace vxm {

std::map<std::string, xdLaneRef> xdLaneIndex() { return {}; }

}  // namespace vxm
