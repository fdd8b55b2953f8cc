// Private to the issue commands: the inbox imports.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// `vxm issue share TEXT|FILE... [--from NAME]` into the inbox of BASE.
base::Error issueShare(client& c, const base::Context& ctx, const std::string& base,
                       const std::vector<std::string>& words);
/// `vxm issue whatsapp EXPORT ...`: the service's reading, or with --yes the import.
base::Error issueWhatsApp(client& c, const base::Context& ctx, const std::string& base,
                          const std::vector<std::string>& words);

}  // namespace vxm
