// The sessions of adopted Claude projects. Adoption of projects is not in this build yet, so
// there are none to add and no project counts as adopted.
#include "internal.h"

namespace vxm {

void adoptedMerge(std::vector<otherSession>&) {}

std::set<std::string> adoptedKeys() { return {}; }

}  // namespace vxm
