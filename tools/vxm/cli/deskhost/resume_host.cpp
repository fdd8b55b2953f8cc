// The desk host's side of the resume supervisor: its start, and the owner rule it sweeps by.
#include "agents/record.h"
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

std::vector<resumeTab> deskHost::resumeTabList() {
  std::vector<resumeTab> out;
  for (const auto& t : tabList()) {
    resumeTab r;
    std::shared_ptr<xdAgent> ag;
    std::string cwd, cfg;
    {
      std::lock_guard lk(t->mu);
      r.id = t->ID;
      r.kind = t->Kind;
      r.provider = t->Provider;
      r.title = t->Title;
      r.sid = t->Sid;
      r.want = t->Want;
      r.why = t->Why;
      r.exit = t->Exit;
      r.last = t->Last;
      r.started = t->Started;
      r.readOnly = t->ReadOnly;
      r.mirror = t->Mirror;
      r.running = t->p != nullptr;
      ag = t->ag;
      cwd = t->Cwd;
      cfg = t->Cfg;
    }
    if (r.kind != "agent" || r.sid.empty()) continue;
    if (ag) r.state = ag->storedState();
    if (r.provider == "claude") {
      r.transcript = ag ? ag->transcriptPath() : xdAgent("claude", r.sid, cwd, cfg, xdClock::now()).transcriptPath();
    }
    out.push_back(std::move(r));
  }
  return out;
}

void deskHost::resumeBegin(bool restoreTabs) {
  if (plat::getEnv("VEXMOOR_RESUME") == "0") return;
  resumeWorld w = resumeRealWorld();
  w.tabs.list = [this] { return resumeTabList(); };
  w.tabs.reopen = [this](int id) {
    reopen(id);
    auto t = tab(id);
    if (!t) return false;
    {
      std::lock_guard lk(t->mu);
      if (!t->p) return false;
    }
    sendTab(t);
    return true;
  };
  w.tabs.type = [this](int id, const std::string& text) {
    tasks.go([this, id, text](const base::Context& ctx) {
      // The agent may still be drawing its first screen: keep offering the prompt a while.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      for (;;) {
        auto t = tab(id);
        std::shared_ptr<ptyProc> p;
        if (t) {
          std::lock_guard lk(t->mu);
          p = t->p;
        }
        if (!p) return;
        auto [queued, err] = deskTabSend(t, p, text);
        if (queued || !err) return;
        if (std::chrono::steady_clock::now() >= until) {
          errorf("{}: the first prompt did not go in: {}", t->Title, err.text());
          return;
        }
        if (ctx.waitFor(std::chrono::seconds(2))) return;
      }
    });
  };
  w.tabs.pause = [this](std::chrono::nanoseconds d) { (void)tasks.context().waitFor(d); };
  resume = std::make_unique<resumeSup>(resumeDir(stateDir), std::move(w), [this] { return resumeMine(); });
  resume->laneWaiters = &tasks;
  tasks.go([this, restoreTabs](const base::Context& ctx) {
    resume->loop(
        ctx, [this] { saveTabs(); },
        [this, restoreTabs] {
          if (restoreTabs) resume->resumeTabs();
        });
  });
}

}  // namespace vxm
