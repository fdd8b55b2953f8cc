// Temporary definitions of the host tools' parts that are still being written, each answering
// as unavailable (or finding nothing) so that the program links and the rest can be used.
// Whoever lands the real definition of an entry deletes that entry from this file in the same
// commit.
#include "hosttools/hosttools.h"

namespace vxm {

// ---- file transfer with the box and the turn checks

}  // namespace vxm
