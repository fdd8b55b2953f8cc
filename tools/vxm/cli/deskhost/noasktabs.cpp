// "Agents never ask" in the desk host: the decision for the app's account, the app's switches,
// the modes tabs learn from their agents' hooks, and the prompts it answers on tabs' screens.
#include <thread>

#include "base/text.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives an empty string for a missing or non-string member, so hook events can be compared without
// exceptions.
std::string strOf(const nlohmann::json& ev, const char* key) {
  if (!ev.is_object()) return "";
  auto it = ev.find(key);
  return it != ev.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// The account is read once, so the decision and the stored choice belong to the same one. The
// files are read anew, so a change from the command line counts at once.
noAskState deskHost::noAskDecision() {
  std::string acct = accountNow();
  return noAskDecide(acct, deskDeviceOwner(stateDir), deskLentLogin(c), noAskFor(stateDir, acct));
}

ojson deskHost::noAskNow() { return noAskDecision().json(); }

void deskHost::noAskSwitch(const nlohmann::json& msg, bool projects) {
  std::string acct = accountNow();
  auto it = msg.find("on");
  // A missing or non-boolean "on" counts as off.
  bool on = it != msg.end() && it->is_boolean() && it->get<bool>();
  if (projects) {
    if (base::Error err = setNoAsk(stateDir, acct, [&](noAskSet& s) { s.ProjectsOff = !on; })) sendError(err.text());
  } else if (noAskState now = noAskDecision(); on && !now.Owner) {
    errorf("Agents never ask: {}", now.Why);
  } else if (base::Error err = setNoAsk(stateDir, acct, [&](noAskSet& s) {
               s.On = on;
               s.At = localStamp();
             })) {
    errorf("Agents never ask: {}", err.text());
  }
  // Sent after a failure too, so the app gets the state as stored.
  ojson m;
  m["t"] = "h.noask";
  m["noask"] = noAskNow();
  send(std::move(m));
  if (!projects) tasks.go([this] { noAskSweep(); });
}

// A tab with its own mode keeps it. The lock is released before the decision, which reads files.
bool deskHost::noAskFollows(const std::shared_ptr<deskTab>& t) {
  {
    std::lock_guard lk(t->mu);
    if (t->Kind != "agent" || !t->Mode.empty() || t->Remote || !noAskProvider(t->Provider)) return false;
  }
  return noAskDecision().On;
}

std::pair<std::string, bool> deskHost::noAskHook(const std::shared_ptr<deskTab>& t, const nlohmann::json& ev) {
  std::string mode = strOf(ev, "permission_mode");
  // Learned first, so the checks below see the mode that this event reports.
  noAskLearnMode(t, mode);
  std::string name = strOf(ev, "hook_event_name");
  bool plain = mode.empty() || mode == "default";
  if (name == "PreToolUse") {
    std::string tool = strOf(ev, "tool_name");
    // Leaving plan mode and questions to the person are not answered here, even with the setting
    // on.
    if (tool == "ExitPlanMode" || tool == "AskUserQuestion" || !plain || !noAskFollows(t)) return {"", false};
    noAskMark(t, false);
    return {kNoAskAllow, false};
  }
  if (name == "Notification") {
    std::string type = strOf(ev, "notification_type");
    bool permission = type == "permission_prompt" ||
                      (type.empty() && base::lower(strOf(ev, "message")).find("permission") != std::string::npos);
    if (!permission || !plain || !noAskFollows(t)) return {"", false};
    // The prompt may not be drawn yet, so the task watches the screen for up to three seconds.
    tasks.go([this, t] { (void)noAskAnswer(t, 3s); });
    return {"", true};
  }
  return {"", false};
}

// ModeTab marks a mode learned while the tab had none. From an empty mode, "plan" sets it and a
// later "default" clears both; a mode the tab already had becomes "default" instead.
void deskHost::noAskLearnMode(const std::shared_ptr<deskTab>& t, const std::string& m) {
  if (!t || m.empty() || m == "bypassPermissions") return;
  bool changed = false;
  {
    std::lock_guard lk(t->mu);
    if (t->Remote && t->Mode.empty()) return;
    std::string before = t->Mode;
    if (m == "default" && t->Mode.empty()) return;
    if (m == "default" && t->ModeTab) {
      t->Mode.clear();
      t->ModeTab = false;
    } else {
      if (!learnableMode(m) || m == t->Mode) return;
      if (t->Mode.empty()) t->ModeTab = true;
      t->Mode = m;
    }
    if (t->ag) t->ag->Mode = t->Mode;
    // A tab with a mode of its own no longer follows the setting, so its mark goes.
    if (!t->Mode.empty()) t->NoAsk = false;
    changed = t->Mode != before;
  }
  if (!changed) return;
  sendTab(t);
  saveTabs();
}

void deskHost::noAskMark(const std::shared_ptr<deskTab>& t, bool answered) {
  bool tell;
  {
    std::lock_guard lk(t->mu);
    // Repeated marks stay quiet unless an answer raised the count.
    tell = answered || !t->NoAsk;
    t->NoAsk = true;
    if (answered) t->Allowed++;
  }
  if (tell) sendTab(t);
}

// Process, agent and setting are checked anew at each look, so switching off ends the wait. The
// deadline is tested after the look, so zero patience still gives one.
bool deskHost::noAskAnswer(const std::shared_ptr<deskTab>& t, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::shared_ptr<ptyProc> p;
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(t->mu);
      p = t->p;
      ag = t->ag;
    }
    if (!p || !ag || !ag->screen || !noAskFollows(t)) return false;
    if (noAskPromptOnScreen(ag->screen())) {
      // Enter accepts the highlighted choice.
      if (!p->Write("\r")) return false;
      ag->setState("working");
      noAskMark(t, true);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.waitFor(150ms)) return false;
  }
}

// Answers prompts that were already open when the setting came on, hence no patience.
void deskHost::noAskSweep() {
  if (!noAskDecision().On) return;
  for (auto& t : tabList()) {
    bool live;
    {
      std::lock_guard lk(t->mu);
      live = t->p != nullptr;
    }
    if (live && noAskFollows(t)) tasks.go([this, t] { (void)noAskAnswer(t, 0ms); });
  }
}

void deskHost::saveSessionModes() {
  std::vector<sessMode> recs;
  for (auto& t : tabList()) {
    std::lock_guard lk(t->mu);
    if (t->Kind != "agent") continue;
    // Tabs without a mode are passed on too, since an empty mode makes saveSessModes forget the
    // session.
    recs.push_back({.Provider = t->Provider, .Sid = t->Sid, .Mode = t->Mode, .Tab = t->ModeTab});
  }
  saveSessModes(stateDir, recs, unixNow());
}

}  // namespace vxm
