// Approving the person's own new computer without them, when the service marks the request as
// one and the account has "Approve my new computers automatically" on: this member signs the
// entry, after a short random wait so that the group's members do not all race to do it.
#include <random>

#include <fmt/format.h>

#include "autoapprove.h"
#include "member.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

bool liveMember(rcLocal& r, const std::string& id) {
  group g = r.grp();
  auto it = g.Devices.find(id);
  return it != g.Devices.end() && !it->second.Revoked;
}

}  // namespace

void autoApprove(rcDaemon& d, const rcPending& p) {
  rcLocal& r = *d.r;
  if (!p.autoOn || r.requireMember()) return;
  auto [ctx, cancel] = base::withTimeout(d.ctx, 20s);
  static std::mutex rngMu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::chrono::milliseconds wait;
  {
    std::lock_guard lk(rngMu);
    wait = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2999)(rng));
  }
  if (ctx.waitFor(wait)) {
    cancel();
    return;
  }
  // Another member may have let it in meanwhile.
  if (r.pull(ctx) && liveMember(r, p.id)) {
    cancel();
    return;
  }
  auto name = approveJoin(r, ctx, p.req, "", true);
  if (!name) {
    bool in = r.pull(ctx) && liveMember(r, p.id);
    if (!in) d.logf(fmt::format("auto-approve {} ({}): {}", rcClean(p.name), p.req, name.error().text()));
    cancel();
    return;
  }
  cancel();
  std::string where = rcClean(p.where);
  d.logf(
      fmt::format("auto-approved {} ({}, {}) req={} fp={}: the account's \"Approve my new computers "
                  "automatically\" is on",
                  *name, rcClean(p.kind), where, p.req, rcFingerprint(p.id)));
  d.notify("Added " + *name + (where.empty() ? "" : " (" + where + ")"),
           "Approved on its own: the account's \"Approve my new computers automatically\" is on.");
}

}  // namespace vxm
