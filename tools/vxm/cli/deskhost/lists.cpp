// The session list the app shows, with the agent tabs laid on the sessions the agent programs
// left here, and the one place that sends it; the moves and parents the tabs record.
#include <chrono>

#include "base/json.h"
#include "deskhost/host.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ojson deskHost::sessionsWithTabs() {
  std::vector<otherSession> rows = listOtherSessions(100);
  std::vector<tabSnap> snaps;
  for (auto& t : tabList()) {
    std::lock_guard lk(t->mu);
    snaps.push_back({.id = t->ID,
                     .kind = t->Kind,
                     .provider = t->Provider,
                     .sid = t->Sid,
                     .title = t->Title,
                     .was = t->Was,
                     .cwd = t->Cwd,
                     .state = t->State,
                     .parent = t->Parent,
                     .need = t->Need,
                     .mode = t->Mode.empty() && t->NoAsk ? "bypassPermissions" : t->Mode,
                     .cfg = t->Cfg,
                     .last = t->Last,
                     .live = t->p != nullptr});
  }
  std::vector<otherSession> all = deskSessionList(std::move(rows), snaps, stateDir, home, accountNow());

  // Names the person gives a session reach its tab.
  ojson out = ojson::array();
  for (const auto& r : all) {
    if (r.Tab > 0) {
      if (auto t = tab(static_cast<int>(r.Tab))) {
        bool changed = false;
        {
          std::lock_guard lk(t->mu);
          if (t->Title != r.Title || t->Was != r.Was) {
            t->Title = r.Title;
            t->Was = r.Was;
            changed = true;
          }
        }
        if (changed) sendTab(t);
      }
    }
    out.push_back(sessionJSON(r));
  }
  return out;
}

// ---- moved sessions and parents of tabs

namespace {

movedTab movedOf(const deskTab& t) {
  return {.id = t.ID, .provider = t.Provider, .sid = t.Sid, .title = t.Title, .cwd = t.Cwd};
}

}  // namespace

void deskHost::sessMoved(const std::shared_ptr<deskTab>& t, const std::string& to) {
  movedTab m;
  {
    std::lock_guard lk(t->mu);
    m = movedOf(*t);
  }
  deskCloseMoved(stateDir, m, to, nowSec());
}

ojson deskHost::movedRows() {
  std::vector<movedTab> all;
  for (auto& t : tabList()) {
    std::lock_guard lk(t->mu);
    all.push_back(movedOf(*t));
  }
  return deskMovedRows(stateDir, all, nowSec());
}

void deskHost::tabParent(const std::shared_ptr<deskTab>& t) {
  if (!t) return;
  std::string child, parent;
  {
    std::lock_guard lk(t->mu);
    if (t->Parent.empty() || t->Sid.empty()) return;
    child = sessKey(t->Provider, t->Sid);
    parent = t->Parent;
  }
  if (base::Error e = recordParent(stateDir, child, parent, "tab")) sendError(e.text());
}

// A negative `ms` leaves the build time out (the answer to a forgotten tab carries none).
void deskHost::sendSessions(ojson rows, int64_t ms, bool always) {
  std::string text = base::jsonEncode(rows);
  {
    std::lock_guard lk(sessSentMu);
    if (!always && text == sessSent) return;
    sessSent = std::move(text);
  }
  ojson s;
  s["t"] = "h.sessions";
  s["sessions"] = std::move(rows);
  if (ms >= 0) s["ms"] = ms;
  send(std::move(s));
}

void deskHost::rebuildSessions() {
  // One rebuild at a time, so an older list never goes out after a newer one.
  std::lock_guard lk(rebuildMu);
  sendSessions(sessionsWithTabs(), 0, false);
}

}  // namespace vxm
