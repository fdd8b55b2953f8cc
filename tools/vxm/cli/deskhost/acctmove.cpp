// Moving a Claude session between the person's sign-ins: the person's switch, the usage-limit
// watch that moves a session off a sign-in at its limit or nearly used up, and the sign-in
// rows the app offers for a tab.
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "agents/claudeaccts.h"
#include "agents/claudeslots.h"
#include "agents/providers.h"
#include "base/rounding.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "keeper.h"
#include "plat/fs.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr const char* kNotClaude = "only a Claude session can switch accounts";
constexpr const char* kMovedPrompt =
    "Vexmoor Desktop moved this session to another of your Claude accounts because the last one hit its usage "
    "limit. Continue your work from where you stopped.";

// Used twice in acctMove: as the reason letGo leaves on the exited tab and as the error the caller
// gets.
constexpr const char* kNotStopped = "its CLI did not stop";

// Slots are compared by their folders, not by name or e-mail, so a slot made up by slotOrFallback
// can still equal a listed one.
bool sameSlot(const acctSlot& a, const acctSlot& b) { return a.Cfg == b.Cfg && a.Local == b.Local; }

// Adding a half before the floor rounds to the nearest whole percent: 0.954 gives 95.9 and so 95,
// while 0.956 gives 96.1 and so 96.
int percent(double v) { return static_cast<int>(base::floorOf(v * 100 + 0.5)); }

// The watch's interval: a duration of the variable, else 5 s.
std::chrono::nanoseconds acctWatchEvery() {
  auto d = parseGoDuration(plat::getEnv("VEXMOOR_ACCT_WATCH"));
  // Zero and negative values fall back too, because acctWatchLoop waits this long between passes
  // and would otherwise run without a pause.
  if (!d || d->count() <= 0) return 5s;
  return *d;
}

// The slot a tab runs on when no slot of its place matches its config.
acctSlot slotOrFallback(const std::vector<acctSlot>& slots, const std::string& cfg) {
  if (auto s = slotOf(slots, cfg)) return *s;
  // An empty config means the default sign-in, which no folder names. Any other config serves as
  // both the config and the local folder, and its last path part becomes the name: /a/accts/work
  // is shown as work.
  if (cfg.empty()) return {"default", "", claudeDefaultLocal(), "", ""};
  return {std::filesystem::path(cfg).filename().string(), cfg, cfg, "", ""};
}

// Its tree was ended as a closed tab's is, yet the program has not gone (the kernel keeps a
// process that cannot end yet, or another holds on to its end). The tab lets go of it now and
// stays exited where it was: its end, whenever it comes, neither restarts nor changes the tab.
void letGo(deskHost& h, const std::shared_ptr<deskTab>& t, const std::shared_ptr<ptyProc>& p, const char* why) {
  std::shared_ptr<keyQueue> keys;
  std::shared_ptr<xdAgent> ag;
  {
    std::lock_guard lk(t->mu);
    // The caller read p earlier and has waited since. If the tab holds another program by now,
    // that one must keep running, so nothing is changed.
    if (t->p != p) return;
    t->p.reset();
    t->Live = false;
    t->State = "exited";
    t->Why = why;
    // The queue is taken out under the lock but closed after it is released, so that the tab's
    // lock is not held during the close.
    keys = std::exchange(t->keys, nullptr);
    ag = t->ag;
    xdViewersEnd(*t);
  }
  if (keys) keys->close();
  if (ag) ag->setState("exited");
  h.sendTab(t);
  h.saveTabs();
}

}  // namespace

std::vector<acctSlot> deskHost::acctSlotsFor(const std::shared_ptr<deskTab>& t) {
  std::string distro;
  {
    std::lock_guard lk(t->mu);
    if (t->ag) distro = t->ag->WSL;
  }
  return distro.empty() ? acctSlotsHere() : acctSlotsWSL(distro);
}

// Copies the conversation first, then stops the program, changes the sign-in and starts again. A
// failed copy therefore leaves the session running where it was. The start reports no result
// itself, so success is read from the tab afterwards.
base::Error deskHost::acctMove(const std::shared_ptr<deskTab>& t, const acctSlot& from, const acctSlot& to,
                               const std::string& note, bool prompt) {
  std::string provider, sid, cwd, title;
  {
    std::lock_guard lk(t->mu);
    provider = t->Provider;
    sid = t->Sid;
    cwd = t->ag && !t->ag->Cwd.empty() && t->ag->WSL.empty() ? t->ag->Cwd : t->Cwd;
  }
  const vxm::provider* row = providerByID(provider);
  if (!row || provider != "claude" || sid.empty()) return base::newError("not a Claude session");
  // The flag is shared with reopen and acctSwitch, so one start or move runs at a time. A caller
  // that finds it set returns before the guard below exists, and so does not clear the flag of the
  // one that holds it.
  if (t->reopening.exchange(true)) return base::newError("it is starting already");
  struct clear {
    deskTab& t;
    ~clear() { t.reopening.store(false); }
  } reset{*t};
  {
    std::lock_guard lk(acctMu);
    // While the id is in this set, acctWatchTab skips the tab and does not look for a limit in a
    // session that is halfway between two sign-ins.
    if (!acctMoving.insert(t->ID).second) return base::newError("it is moving already");
  }
  struct unmark {
    deskHost& h;
    int id;
    ~unmark() {
      std::lock_guard lk(h.acctMu);
      h.acctMoving.erase(id);
    }
  } moving{*this, t->ID};

  std::string transcript = transcriptIn(from.Local, cwd, sid);
  if (transcript.empty() && from.WSL.empty()) transcript = locateTranscript("claude", sid, cwd, from.Cfg);
  if (base::Error err = acctMoveSessionFiles(transcript, from.Local, to.Local, sid))
    return base::errorf("could not copy the conversation to {}: {}", acctLabel(to), err);

  std::shared_ptr<ptyProc> p;
  std::shared_ptr<base::Chan<int>> done;
  {
    // Read after the copy, not before it, so that the program stopped is the one the tab has now.
    std::lock_guard lk(t->mu);
    p = t->p;
    done = t->done;
  }
  if (p) {
    (void)p->Close();
    // The wait is bounded, and what decides is whether the channel was closed. After 15 s without
    // that, the tab lets go of the program and no second one is started on the same conversation.
    if (done) (void)done->recvFor(15s);
    if (done && !done->closed()) {
      letGo(*this, t, p, kNotStopped);
      return base::newError(kNotStopped);
    }
  }
  {
    std::lock_guard lk(t->mu);
    t->Cfg = to.Cfg;
    // Without this mark startAgentTab could replace the folder with the one the transcript was
    // found in. The folder goes into the agent record as well, since a restart reads it from there
    // before it looks at the tab.
    t->acctFixed = true;
    if (t->ag) t->ag->Cfg = to.Cfg;
    t->Exit.reset();
    t->ReadOnly = false;
    if (t->Place.empty()) t->Place = to.WSL.empty() ? "here" : to.WSL;
  }
  startAgentTab(t, *row);
  bool running;
  std::string why;
  {
    std::lock_guard lk(t->mu);
    running = t->p != nullptr;
    why = t->Why;
    title = t->Title;
    if (running) {
      // Written only after the start, because startAgentTab clears both fields on its way.
      t->AcctNote = note;
      t->AcctMoved = true;
    }
  }
  if (!running) return base::newError("it did not start on " + acctLabel(to) + ": " + why);
  sendTab(t);
  saveTabs();
  resumeEvent(stateDir, "account", "tab:claude:" + sid, note + " (" + title + ")");
  if (prompt) tasks.go([this, t](const base::Context&) { firstPrompt(t, kMovedPrompt); });
  return {};
}

// Moves the tab to the slot whose name or e-mail equals the given one, ignoring case; the first
// match wins. A running session goes through acctMove, while a stopped one has its files copied
// and its fields changed, and runs on the new sign-in at its next start.
base::Error deskHost::acctSwitch(const std::shared_ptr<deskTab>& t, const std::string& name) {
  if (!t) return base::newError(kNotClaude);
  std::string sid, cwd, cfg;
  bool live;
  {
    std::lock_guard lk(t->mu);
    if (t->Provider != "claude" || t->Kind != "agent") return base::newError(kNotClaude);
  }
  if (!deskClaudeOwn(t))
    return base::newError(
        "this session may not use this computer's accounts (remote control, a lent sign-in, or another person's "
        "account in the app)");
  {
    std::lock_guard lk(t->mu);
    if (t->Sid.empty()) return base::newError("this session has no id yet");
    if (!t->ag) t->ag = newXDAgent(t->Provider, t->Sid, t->Cwd, t->Cfg);
    sid = t->Sid;
    cwd = t->Cwd;
    cfg = t->ag->Cfg;
    live = t->p != nullptr;
  }
  std::vector<acctSlot> slots = acctSlotsFor(t);
  std::optional<acctSlot> target;
  std::string want = base::lower(name);
  for (const auto& s : slots)
    if (base::lower(s.Name) == want || (!s.Email.empty() && base::lower(s.Email) == want)) {
      target = s;
      break;
    }
  if (!target) return base::errorf("no Claude account {} on this computer", base::quote(name));
  if (!slotSignedIn(findExe("claude"), *target))
    return base::newError(acctLabel(*target) + " is signed out on this computer");
  acctSlot current = slotOrFallback(slots, cfg);
  // Choosing the sign-in already in use succeeds and leaves the program alone.
  if (sameSlot(current, *target)) return {};
  if (live)
    return acctMove(t, current, *target, "switched to " + acctLabel(*target) + " (was " + acctLabel(current) + ")",
                    false);
  // A start that is under way would read the old sign-in while this one changes it.
  if (t->reopening.exchange(true)) return base::newError("it is starting already");
  struct clear {
    deskTab& t;
    ~clear() { t.reopening.store(false); }
  } reset{*t};
  base::Error err = acctMoveSessionFiles(transcriptIn(current.Local, cwd, sid), current.Local, target->Local, sid);
  // A conversation with no transcript has nothing to carry over, so that error does not stop the
  // switch. The test goes by the error's wording, so the two must change together.
  if (err && err.text().find("no transcript") == std::string::npos) return err;
  {
    std::lock_guard lk(t->mu);
    t->Cfg = target->Cfg;
    if (t->ag) t->ag->Cfg = target->Cfg;
    t->acctFixed = true;
    t->Account = acctLabel(*target);
    t->AcctNote = "switched to " + acctLabel(*target);
    t->AcctMoved = true;
  }
  sendTab(t);
  saveTabs();
  return {};
}

ojson deskHost::acctViews(const std::shared_ptr<deskTab>& t) {
  std::vector<acctSlot> slots = acctSlotsFor(t);
  std::string cfg;
  {
    std::lock_guard lk(t->mu);
    cfg = t->ag ? t->ag->Cfg : t->Cfg;
  }
  // No fallback slot is made up here: when the config matches no slot, no row is marked as
  // current.
  std::optional<acctSlot> current = slotOf(slots, cfg);
  std::string exe = findExe("claude");
  auto limits = acctLimitsLoad();
  int64_t now = unixNow();
  ojson rows = ojson::array();
  for (const auto& s : slots) {
    acctRoom room = acctRoomOf(limits, now, s);
    bool isCurrent = current && sameSlot(s, *current);
    bool signedIn = slotSignedIn(exe, s);
    bool ended = signedIn && signOver(s);
    ojson r;
    r["name"] = s.Name;
    r["label"] = acctLabel(s);
    if (isCurrent) r["current"] = true;
    r["signed"] = signedIn;
    if (room.Known) r["use"] = fmt::format("5h {}% \u00b7 week {}%", percent(room.H5), percent(room.D7));
    // The first reason that applies is the one shown: a signed-out row says so even if it is also
    // at its limit. A row is offered as a target only when none of the three holds and it is not
    // the current one.
    if (!signedIn) r["note"] = "signed out here";
    else if (ended) r["note"] = "its sign-in ended";
    else if (room.Until > now) r["note"] = "at its limit until " + localUntil(room.Until);
    r["ok"] = signedIn && room.Until <= now && !isCurrent && !ended;
    rows.push_back(std::move(r));
  }
  return rows;
}

void deskHost::acctWatchLoop(const base::Context& until) {
  // Read once, when the loop begins, so a later change has no effect on it. VEXMOOR_ACCT_BALANCE
  // is read on each look instead, and stops only the moves made before a limit is hit.
  if (plat::getEnv("VEXMOOR_ACCT_MOVE") == "0") return;
  auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(acctWatchEvery());
  while (!until.waitFor(every))
    for (const auto& t : tabList()) acctWatchTab(t);
}

// One look at one tab. A new usage-limit message in its transcript moves it at once; otherwise a
// quiet, idle session is moved when its sign-in is nearly used up and another has much more room.
void deskHost::acctWatchTab(const std::shared_ptr<deskTab>& t) {
  std::string sid, cwd, cfg, title;
  std::shared_ptr<xdAgent> ag;
  int pid = 0;
  {
    std::lock_guard lk(t->mu);
    if (!t->p || t->Kind != "agent" || t->Provider != "claude" || !t->ag || t->Mirror || t->ReadOnly || t->Sid.empty())
      return;
    ag = t->ag;
    pid = t->p->Pid();
    sid = t->Sid;
    cwd = ag->WSL.empty() && !ag->Cwd.empty() ? ag->Cwd : t->Cwd;
    cfg = ag->Cfg;
    title = t->Title;
  }
  {
    std::lock_guard lk(acctMu);
    if (acctMoving.count(t->ID)) return;
  }
  if (!deskClaudeOwn(t)) return;
  int64_t now = unixNow();
  acctWatchState st;
  {
    std::lock_guard lk(acctMu);
    acctWatchState& w = acctWatched[t->ID];
    // A new process id means the program was started again, so the time from which limit messages
    // count begins anew.
    if (w.pid != pid) {
      w.pid = pid;
      w.since = now;
    }
    // The look works on this copy without holding the lock. A change to it lasts only if keep is
    // called before the return.
    st = w;
  }
  auto keep = [&] {
    std::lock_guard lk(acctMu);
    acctWatched[t->ID] = st;
  };
  std::vector<acctSlot> slots = acctSlotsFor(t);
  std::optional<acctSlot> current = slotOf(slots, cfg);
  if (!current || slots.size() < 2) return;
  std::string exe = findExe("claude");
  auto choose = [&]() { return acctBest(exe, signWorks(slots), acctLoad(slots, t.get()), acctKey(*current)); };
  auto report = [&](const base::Error& err) {
    if (err) errorf("{}: {}", title, err.text());
  };

  limitHit hit = claudeLimitHit(transcriptIn(current->Local, cwd, sid));
  // A message counts once, and not if it is over 60 s older than the first look at this program.
  // With since at 1000, one stamped 930 belongs to an earlier run and one stamped 945 counts.
  bool fresh = !hit.id.empty() && hit.id != st.seen && hit.at >= st.since - 60;
  if (fresh) {
    std::string kind = limitKind(hit.text);
    int64_t until = limitUntil(hit.text, now);
    acctLimitMark(until, hit.text, *current);
    auto choice = choose();
    if (!choice) {
      // Only full is set here, not seen, so later looks try the same message again and move the
      // session once a sign-in has room. The note is still sent just once for it.
      if (st.full == hit.id) return;
      st.full = hit.id;
      keep();
      {
        std::lock_guard lk(t->mu);
        t->AcctNote = acctLabel(*current) + " hit its " + kind + " limit (until " + localUntil(until) +
                      "), and no other Claude account here has room.";
        t->AcctMoved = true;
      }
      sendTab(t);
      return;
    }
    // Stored before the move, so a move that fails is not tried again at every look for the same
    // message.
    st.seen = hit.id;
    keep();
    report(acctMove(t, *current, choice->Slot,
                    "moved to " + acctLabel(choice->Slot) + ": " + acctLabel(*current) + " hit its " + kind + " limit",
                    true));
    return;
  }

  // At most one such move is tried per tab in 30 minutes, which keeps a session from going back
  // and forth between sign-ins.
  if (plat::getEnv("VEXMOOR_ACCT_BALANCE") == "0" || now - st.balanced < 1800) return;
  if (ag->State(xdClock::now()).first != "idle") return;
  int64_t ms = unixMs();
  if (ms - t->lastOut.load() < 120000 || ms - t->lastIn.load() < 120000) return;
  acctRoom room = acctRoomOf(acctLimitsLoad(), now, *current);
  // The fuller of the two windows decides: 0.95 for five hours and 0.3 for the week count as 0.95.
  // The target must be below 0.6 by the same measure, and a sign-in without a reading is neither
  // left nor chosen here.
  double used = std::max(room.H5, room.D7);
  if (!room.Known || used < 0.9) return;
  auto choice = choose();
  if (!choice || !choice->Room.Known || std::max(choice->Room.H5, choice->Room.D7) >= 0.6) return;
  st.balanced = now;
  keep();
  // No prompt is sent, since the session was idle and no work was cut off.
  report(acctMove(t, *current, choice->Slot,
                  fmt::format("moved to {}: {} is near its limit ({}% used)", acctLabel(choice->Slot),
                              acctLabel(*current), percent(used)),
                  false));
}

void deskHost::acctMsg(const std::string& kind, const nlohmann::json& msg) {
  int id = static_cast<int>(msgNum(msg, "tab", 0));
  auto t = tab(id);
  if (kind == "h.tab.account") {
    // A tab that does not exist is passed on as null, and acctSwitch answers it with an error, so
    // this request gets a reply either way. The account list below sends none for such a tab.
    base::Error err = acctSwitch(t, msgStr(msg, "name"));
    ojson m;
    m["t"] = "h.tab.account";
    m["tab"] = id;
    m["ok"] = !err;
    if (err) m["error"] = err.text();
    send(std::move(m));
    return;
  }
  if (!t) return;
  {
    std::lock_guard lk(t->mu);
    if (t->Provider != "claude") return;
  }
  ojson m;
  m["t"] = "h.tab.accounts";
  m["tab"] = id;
  m["accounts"] = acctViews(t);
  m["own"] = deskClaudeOwn(t);
  send(std::move(m));
}

}  // namespace vxm
