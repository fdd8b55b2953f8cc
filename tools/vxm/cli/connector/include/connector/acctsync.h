// The device-group sync of the account list and the view code, on the device view: the list to
// each of the person's desktop computers, the code to their iPhones, the phone view published.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/sessions.h"
#include "agents/usage.h"
#include "base/context.h"
#include "base/error.h"
#include "remote/remote.h"

namespace vxm {

struct client;

/// The person's own desktop computers in the group: not revoked, not this one, not a phone or
/// the web, not come in by a share; sorted by id.
std::vector<groupDevice> nativeMembers(rcLocal& r);
/// Seals the code to each of the person's iPhones unless "view-code-sent" says they have it.
base::Error sendViewCode(const base::Context& ctx, rcLocal& r, const std::string& code);
/// One sync, one at a time in this process; the result object.
nlohmann::ordered_json groupSync(client& c, const base::Context& ctx, const std::vector<otherSession>& rows,
                                 const usageDoc& usage);
/// `vxm accounts sync`.
base::Error accountsSyncCmd(client& c, const base::Context& ctx);

}  // namespace vxm
