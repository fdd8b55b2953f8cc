// Keeping a crash of this run for the next one to report.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/tasks.h"

namespace vxm {

struct client;

/// "last-crash.txt" in the ".vexmoor" folder of the home folder; empty without a home.
std::string crashFile();
/// Reports a crash of the previous run, or arranges that a crash of this run is kept. The
/// report's task, when one runs, is the returned group: the process waits a moment for it at
/// its end, so a report the service took is never left on disk to be sent again.
std::unique_ptr<base::TaskGroup> startCrashLog(client& c, const base::Context& ctx);

}  // namespace vxm
