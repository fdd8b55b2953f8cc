// Automatic approval of a join request the service marks as the person's own new computer.
#pragma once

#include "connector/connector.h"
#include "connector/joins.h"

namespace vxm {

/// Lets the request in when it is marked "auto" and this device is a member; failures are
/// logged and leave it for the person.
void autoApprove(rcDaemon& d, const rcPending& p);

}  // namespace vxm
