// The never-ask answer of a hook run: nothing until the never-ask rules land.
#include "xd/noask.h"

namespace vxm {

void xdNoAskHookOut(const nlohmann::json&, const std::vector<std::string>&, base::Writer&) {}

}  // namespace vxm
