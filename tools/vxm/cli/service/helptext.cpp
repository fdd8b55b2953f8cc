// The service commands' rows and usage texts, composed from each command's own file.
#include "service/service.h"

namespace vxm {

commandSet serviceCommands() { return {}; }

}  // namespace vxm
