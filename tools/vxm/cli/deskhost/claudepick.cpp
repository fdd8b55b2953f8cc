// Which of the person's Claude sign-ins a tab starts on, whether this computer's sign-ins may
// serve the tab at all, and the sign-in job for a sign-in found signed out.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agents/claudeaccts.h"
#include "agents/claudeslots.h"
#include "agents/claudestate.h"
#include "agents/peers.h"
#include "agents/providers.h"
#include "agents/usage.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "plat/fs.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

constexpr std::chrono::seconds kStatusAge{120};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool sameFolder(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return samePath(a, b);
}

}  // namespace

bool authEnded(const acctSlot& s) {
  auto seen = claudeAuthCached(s.Cfg);
  return seen && seen->known && seen->ok && seen->ends > 0 && seen->ends <= unixNow();
}

std::string localUntil(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  (void)plat::localTime(t, tm);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {:02}:{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

namespace {

// The usage reader's advice, one per process: the last valid pick and whether a run is under
// way. The lock is never held while the reader runs or a caller waits.
struct pickCache {
  std::mutex mu;
  std::condition_variable ended;
  std::string pick;
  std::chrono::steady_clock::time_point at{};
  bool running = false;
  uint64_t runs = 0;  ///< runs ended so far
};
pickCache& pickCacheOf() {
  static pickCache p;
  return p;
}
constexpr std::chrono::seconds kPickFresh{600}, kPickLimit{120};

}  // namespace

std::string deskHost::aiPick(std::chrono::seconds wait) {
  if (std::string named = plat::getEnv("VEXMOOR_AI_PICK"); !named.empty()) return named;
  auto& pc = pickCacheOf();
  std::unique_lock lk(pc.mu);
  if (!pc.pick.empty() && std::chrono::steady_clock::now() - pc.at < kPickFresh) return pc.pick;
  uint64_t seen = pc.runs;
  if (!pc.running) {
    pc.running = true;
    if (!tasks.go([this](const base::Context&) { aiPickRun(); })) pc.running = false;
  }
  if (pc.running && wait.count() > 0) pc.ended.wait_for(lk, wait, [&] { return pc.runs != seen; });
  return pc.pick;
}

void deskHost::aiPickRun() {
  std::string pick;
  if (std::string py = findPython(); !py.empty()) {
    if (auto dir = aiDir(stateDir)) {
      shortRun r = runShortWith(py, {*dir + "/ai", "pick"}, kPickLimit, procEnv());
      if (r.code == 0) pick = lastLine(r.output);
    } else {
      errorf("the usage reader could not be written: {}", dir.error().text());
    }
  }
  auto& pc = pickCacheOf();
  {
    std::lock_guard lk(pc.mu);
    if (validAcctName(pick)) {
      pc.pick = pick;
      pc.at = std::chrono::steady_clock::now();
    }
    pc.running = false;
    pc.runs++;
  }
  pc.ended.notify_all();
}

bool deskHost::deskClaudeOwnFor(bool remote) {
  if (remote || deskLentLogin(c)) return false;
  std::string acct = base::lower(base::trimSpace(accountNow()));
  std::string owner = base::lower(base::trimSpace(deskDeviceOwner(stateDir)));
  if (acct.empty() || owner.empty()) return true;
  return acct == owner;
}

bool deskHost::deskClaudeOwn(const std::shared_ptr<deskTab>& t) {
  bool remote;
  {
    std::lock_guard lk(t->mu);
    remote = t->Remote;
  }
  return deskClaudeOwnFor(remote);
}

std::map<std::string, int> deskHost::acctLoad(const std::vector<acctSlot>& slots, const deskTab* except) {
  std::map<std::string, int> load;
  for (const auto& t : tabList()) {
    if (t.get() == except) continue;
    std::string cfg;
    {
      std::lock_guard lk(t->mu);
      if (t->Provider != "claude" || t->Kind != "agent" || !t->p) continue;
      cfg = t->ag ? t->ag->Cfg : t->Cfg;
    }
    if (auto s = slotOf(slots, cfg)) load[acctKey(*s)]++;
  }
  return load;
}

std::optional<std::string> deskHost::claudePick(const std::shared_ptr<deskTab>& t, const std::string& exe,
                                                const std::string& current, const std::vector<claudeAcct>& accts) {
  std::vector<acctSlot> slots = acctSlotsHere();
  int64_t now = unixNow();
  if (accts.size() > 1 || slots.size() > 1) {
    auto limits = acctLimitsLoad();
    bool known = false;
    for (const auto& s : slots) known = known || acctRoomOf(limits, now, s).Known;
    if (!plat::getEnv("VEXMOOR_AI_PICK").empty() || !known) {
      if (std::string pick = aiPick(std::chrono::seconds(6)); !pick.empty())
        for (const auto& a : accts) {
          if (a.Name != pick || sameFolder(a.Dir, current)) continue;
          if (!claudeAuthRead(exe, a.Dir, claudeStatusAge(a.Dir)).ok) continue;
          auto s = slotOf(slots, a.Dir);
          if (!s) return a.Dir;
          if (now < acctRoomOf(limits, now, *s).Until || signOver(*s)) continue;
          return a.Dir;
        }
    } else {
      (void)aiPick(std::chrono::seconds(0));
    }
  }
  std::vector<acctSlot> working;
  for (const auto& s : slots)
    if (!signOver(s)) working.push_back(s);
  std::vector<acctChoice> ranked = acctRank(working, acctLoad(slots, t.get()), now);
  std::erase_if(ranked, [&](const acctChoice& c) { return sameFolder(c.Slot.Cfg, current); });
  for (size_t i = 0; i < ranked.size(); i++) {
    if (claudeAuthRead(exe, ranked[i].Slot.Cfg, claudeStatusAge(ranked[i].Slot.Cfg)).ok) return ranked[i].Slot.Cfg;
    // The best one is signed out, so the ranking is no guide to who is signed in: the rest are
    // asked side by side rather than one after another. The best one alone is asked first, as
    // each status run is a whole Claude Code start.
    if (i == 0) {
      std::vector<std::string> rest;
      for (size_t j = 1; j < ranked.size(); j++) rest.push_back(ranked[j].Slot.Cfg);
      claudeAuthAsk(tasks, exe, rest, kStatusAge);
    }
  }
  return std::nullopt;
}

std::chrono::milliseconds deskHost::claudeStatusAge(const std::string& cfg) {
  // A reading the watch keeps fresh is as good as a new one: asking again would only start
  // Claude Code once more on the start's path.
  return std::max<std::chrono::milliseconds>(kStatusAge, signKeptAge(cfg));
}

claudeAccountChoice deskHost::claudeAccountFor(const std::shared_ptr<deskTab>& t, const std::string& exe,
                                               const std::string& folderIn, bool mustSignIn) {
  std::string folder = folderIn;
  if (!folder.empty() && samePath(folder, claudeDefaultLocal())) folder.clear();
  std::vector<claudeAcct> accts = claudeAccounts();
  bool extra = false;
  for (const auto& a : accts) extra = extra || !a.Dir.empty();
  if (!extra && folder.empty()) {
    bool ok = !mustSignIn || claudeAuthRead(exe, "", claudeStatusAge("")).ok;
    return {"", "", ok};
  }
  bool fixedAsked;
  {
    std::lock_guard lk(t->mu);
    fixedAsked = t->acctFixed;
  }
  int64_t atLimitUntil = 0;
  if (auto s = slotOf(acctSlotsHere(), folder)) {
    acctRoom room = acctRoomOf(acctLimitsLoad(), unixNow(), *s);
    if (room.Until > unixNow()) atLimitUntil = room.Until;
  }
  // The folder's own status, read when something turns on it: a tab on the default sign-in
  // that is neither fixed nor at its limit moves whatever that status says.
  std::optional<bool> seen;
  auto signedIn = [&] {
    if (!seen) seen = claudeAuthRead(exe, folder, claudeStatusAge(folder)).ok;
    return *seen;
  };
  bool moving = !fixedAsked && (folder.empty() || atLimitUntil > 0);
  if (!moving) {
    if (signedIn() && (fixedAsked || !folder.empty())) return {folder, "", true};
  } else if (atLimitUntil > 0) {
    // Its status decides only the reason given: it is read beside the others'.
    claudeAuthAsk(tasks, exe, {folder}, kStatusAge);
  }
  auto limitedUntil = [&]() -> int64_t { return atLimitUntil > 0 && signedIn() && !fixedAsked ? atLimitUntil : 0; };
  if (auto other = claudePick(t, exe, folder, accts)) {
    if (!folder.empty() && !signedIn()) {
      {
        std::lock_guard lk(t->mu);
        t->AcctOut = folder;
      }
      return {*other,
              claudeAcctLabel(folder) + " is signed out on this computer. This session continues on " +
                  claudeAcctLabel(*other) + ".",
              true};
    }
    if (int64_t until = limitedUntil(); until > 0) {
      {
        std::lock_guard lk(t->mu);
        t->AcctMoved = true;
      }
      return {*other,
              "moved to " + claudeAcctLabel(*other) + ": " + claudeAcctLabel(folder) + " is at its usage limit until " +
                  localUntil(until),
              true};
    }
    return {*other, "", true};
  }
  return {folder, "", !(mustSignIn && !signedIn())};
}

void deskHost::claudeLoginJob(const std::string& cfg) {
  std::string exe = findExe("claude");
  if (exe.empty()) return;
  claudeAuthForget(cfg);
  std::string command = cfg.empty() ? "unset CLAUDE_CONFIG_DIR; exec " + shQuote(exe) + " auth login"
                                    : "CLAUDE_CONFIG_DIR=" + shQuote(cfg) + " exec " + shQuote(exe) + " auth login";
  runJob("Sign in to Claude (" + claudeAcctLabel(cfg) + ")", command);
}

void deskHost::claudeSignInJob(int id) {
  auto t = tab(id);
  if (!t) return;
  std::string provider, out;
  bool remote;
  {
    std::lock_guard lk(t->mu);
    provider = t->Provider;
    out = t->AcctOut;
    remote = t->Remote;
  }
  if (provider != "claude" || !deskClaudeOwnFor(remote)) return;
  claudeLoginJob(out);
}

}  // namespace vxm
