// The sessions of adopted Claude projects. Adoption is not in this build yet, so there are none
// to add.
#include "internal.h"

namespace vxm {

void adoptedMerge(std::vector<otherSession>&) {}

}  // namespace vxm
