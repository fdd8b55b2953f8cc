// Keeping a crash of this run for the next one to report.
#pragma once

#include <string>

#include "base/context.h"

namespace vxm {

struct client;

/// "last-crash.txt" in the ".vexmoor" folder of the home folder; empty without a home.
std::string crashFile();
/// Reports a crash of the previous run, or arranges that a crash of this run is kept.
void startCrashLog(client& c, const base::Context& ctx);

}  // namespace vxm
