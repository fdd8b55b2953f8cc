// The desk host's side of session requests: what a "start" request asks of its new tab (name,
// top-level mark, pin, first prompt), and the "name", "pin" and "promote" operations.
#include <fmt/format.h>

#include "agents/input.h"
#include "base/text.h"
#include "host.h"
#include "noask.h"
#include "sessfacts.h"
#include "xdwire.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

}  // namespace

// Only "ok" is in every reply. The other members are written when set, so a reader has to take a
// missing one as empty or false.
ojson deskSessReply::json() const {
  ojson j;
  j["ok"] = OK;
  if (!Error.empty()) j["error"] = Error;
  if (!ID.empty()) j["id"] = ID;
  if (!Sid.empty()) j["sid"] = Sid;
  if (Titled) j["titled"] = true;
  if (Prompted) j["prompted"] = true;
  if (Pinned) j["pinned"] = true;
  if (!Mode.empty()) j["mode"] = Mode;
  if (!Note.empty()) j["note"] = Note;
  return j;
}

deskSessReply deskHost::xdStarted(const std::shared_ptr<deskTab>& t, const xdReq& req) {
  deskSessReply r;
  std::string provider, sid;
  {
    // The fields are copied out under the tab's lock and the rest works on the copies, so the lock
    // is not held across the session calls below.
    std::lock_guard lk(t->mu);
    r.ID = "t" + std::to_string(t->ID);
    provider = t->Provider;
    sid = t->Sid;
  }
  r.OK = true;
  r.Sid = sid;
  if (!req.Title.empty()) {
    {
      std::lock_guard lk(t->mu);
      t->Title = req.Title;
    }
    // A tab that has no session id yet still gets its title; only the rename of the session is
    // skipped.
    if (!sid.empty()) sessOp("h.sess.rename", {{"provider", provider}, {"sid", sid}, {"name", req.Title}});
    sendTab(t);
    saveTabs();
    r.Titled = true;
  }
  if (req.Top && !sid.empty()) (void)markTop(stateDir, sessKey(provider, sid), req.Parent);
  if (req.Pin && !sid.empty()) {
    sessOp("h.sess.pin", {{"provider", provider}, {"sid", sid}, {"on", true}});
    r.Pinned = true;
  }
  if (!base::trimSpace(req.Prompt).empty()) {
    std::string prompt = req.Prompt;
    // The task captures the tab pointer and a copy of the prompt, because it can go on for two
    // minutes after this call has returned. Prompted therefore means queued, not typed.
    tasks.go([this, t, prompt] { xdFirstPrompt(t, prompt); });
    r.Prompted = true;
  }
  return r;
}

// Looks at the agent every 50 ms and compares it with the snapshot from before the typing. A state
// other than idle, starting or setup, or a changed Ms or Tokens, counts as a turn. False means the
// time ran out, the agent went away or ctx ended the wait.
bool deskHost::xdTurnTaken(const std::shared_ptr<deskTab>& t, const xdAgentInfo& before,
                           std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(t->mu);
      ag = t->ag;
    }
    if (!ag) return false;
    xdAgentInfo now = ag->Info(xdClock::now());
    bool still = (now.State == "idle" || now.State == "starting" || now.State == "setup") && now.Ms == before.Ms &&
                 now.Tokens == before.Tokens;
    if (!still) return true;
    if (std::chrono::steady_clock::now() >= end || ctx.waitFor(50ms)) return false;
  }
}

// Types the prompt and tries again after 2 seconds when that fails. For a provider other than
// "claude" the first accepted input ends the work. For "claude" a turn must show within 15
// seconds, or the prompt is typed again; the third accepted typing is not checked. With no turn at
// all that third one comes after about 15+2+15+2 = 34 seconds.
void deskHost::xdFirstPrompt(const std::shared_ptr<deskTab>& t, const std::string& prompt) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int typed = 0;
  for (;;) {
    std::shared_ptr<ptyProc> p;
    std::shared_ptr<xdAgent> ag;
    std::string title, provider;
    {
      std::lock_guard lk(t->mu);
      p = t->p;
      ag = t->ag;
      title = t->Title;
      provider = t->Provider;
    }
    if (!p || !ag) {
      errorf("{} ended before its first prompt", title);
      return;
    }
    // Taken before the typing: a snapshot taken later could already contain the new turn, and
    // xdTurnTaken would then see no change.
    xdAgentInfo before = ag->Info(xdClock::now());
    deskTabW w(t, p);
    base::Error err = xdInput(*ag, w, "send", prompt, "", 0);
    if (!err) {
      typed++;
      if (typed >= 3 || provider != "claude") return;
      if (xdTurnTaken(t, before, 15s)) return;
      err = base::newError("typed, but no turn started (the CLI was still drawing?)");
    }
    // The deadline is looked at only after a failed try, so at least one try is made and there is
    // an error to log.
    if (std::chrono::steady_clock::now() >= deadline) {
      errorf("{}: the first prompt did not go in: {}", title, err.text());
      return;
    }
    if (ctx.waitFor(2s)) return;
  }
}

base::Error deskHost::xdSessOp(const xdReq& req) {
  if (req.Op == "name" || req.Op == "pin") {
    if (!validSess(req.Provider, req.Sid)) return base::newError("no such session");
    if (req.Op == "pin") {
      sessOp("h.sess.pin", {{"provider", req.Provider}, {"sid", req.Sid}, {"on", req.Pin}});
      return {};
    }
    sessOp("h.sess.rename", {{"provider", req.Provider}, {"sid", req.Sid}, {"name", req.Title}});
    // An empty name is still passed to the rename above, but an open tab keeps the title it has.
    if (auto t = tabFor(req.Provider, req.Sid); t && !req.Title.empty()) {
      {
        std::lock_guard lk(t->mu);
        t->Title = req.Title;
      }
      sendTab(t);
    }
    return {};
  }
  if (req.Op == "promote") {
    auto t = xdTab(req.ID);
    if (!t) return base::errorf("no session {} on this device", base::quote(req.ID));
    std::string provider, sid;
    {
      std::lock_guard lk(t->mu);
      t->Parent.clear();
      provider = t->Provider;
      sid = t->Sid;
    }
    // The empty parent marks the session as top-level, matching the Parent cleared on the tab. A
    // tab without a session id has nothing to mark.
    if (!sid.empty())
      if (base::Error err = markTop(stateDir, sessKey(provider, sid), "")) return err;
    saveTabs();
    sendTab(t);
    sendSessions(sessionsWithTabs(), 0, true);
    return {};
  }
  return base::errorf("unknown op {}", base::quote(req.Op));
}

}  // namespace vxm
