// The desk host's side of the resume supervisor: its start, and the owner rule it sweeps by.
#include "base/text.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "plat/fs.h"

namespace vxm {

bool deskHost::resumeMine() {
  if (deskLentLogin(c)) return false;
  std::string acct = accountNow(), owner = deskDeviceOwner(stateDir);
  return acct.empty() || owner.empty() || base::lower(acct) == base::lower(owner);
}

void deskHost::resumeBegin(bool restoreTabs) {
  if (plat::getEnv("VEXMOOR_RESUME") == "0") return;
  (void)restoreTabs;
  resume = std::make_unique<resumeSup>(resumeDir(stateDir), resumeRealWorld(), [this] { return resumeMine(); });
  resume->laneWaiters = &tasks;
  tasks.go([this](const base::Context& ctx) { resume->loop(ctx, [this] { saveTabs(); }); });
}

}  // namespace vxm
