// The sign-in watch: what is known of each Claude sign-in the live tabs run on (a failure in a
// transcript, its status and end time), the tab's sign-in box, and the box's actions.
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "agents/claudeaccts.h"
#include "agents/claudesign.h"
#include "agents/claudeslots.h"
#include "agents/input.h"
#include "agents/providers.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "keeper.h"
#include "plat/fs.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

// Seconds for which a started sign-in counts as under way. One started at 1000 still counts at
// 1599 and no longer at 1600, so an abandoned sign-in stops showing as running.
constexpr int64_t kSigningFor = 600;

// The distro is part of the key, so the same path in two distros names two sign-ins. A sign-in of
// the host itself has an empty first part.
std::string signKey(const acctSlot& s) { return s.WSL + "|" + s.Local; }

}  // namespace

/// What is known about one sign-in; times in Unix seconds except the ones named ms.
struct signAcct {
  acctSlot slot;
  // `known` turns true with the first usable reading and stays so; `ok` is what the latest usable
  // reading said.
  bool known = false, ok = false;
  // 0 means that no end time is known, not that the sign-in has ended.
  int64_t ends = 0;
  // Time of the last attempt, moved forward even when the attempt learned nothing.
  int64_t readAtMs = 0;
  // Set once the sign-in has worked, or a transcript failure shows that it was in use. Without it,
  // an account never signed in would be reported as ended.
  bool seenOK = false;
  // `hitAt` is the time of the recorded failure, 0 for none. `hitEnds` is the end time read right
  // after it, kept so that a later, different end time reveals a new sign-in.
  int64_t hitAt = 0, hitEnds = 0;
  int64_t lookedAtMs = 0;  ///< the watch's last look at it, for a live tab
  // A reading since the failure found the account signed out, so the next signed-in reading means
  // a real new sign-in.
  bool sawOut = false;
  int64_t signing = 0;
  // Another account to offer in the box, and when it was last searched for. An empty Local means
  // none was found.
  acctSlot other;
  int64_t otherAt = 0;

  // A recorded failure is enough by itself. Otherwise a reading is needed: at 1000, a signed-in
  // account with end 900 has ended, one with end 0 has not, and a signed-out one has ended only if
  // it was seen working.
  bool ended(int64_t now) const { return hitAt > 0 || (known && ((ok && ends > 0 && ends <= now) || (!ok && seenOK))); }
  // Tells whether a recorded failure is over. Being signed in is not enough, since the credentials
  // that failed may still read as signed in; there must be a sign of change after the failure.
  bool cleared(int64_t now, const std::vector<signScan>& scans) const {
    if (hitAt == 0) return false;
    // The reading must fall in a later second than the failure: with hitAt 1000, one taken at
    // 1000900 ms divides down to 1000 and does not count.
    if (ok && readAtMs / 1000 > hitAt) {
      if (ends > now && ends != hitEnds) return true;
      if (sawOut && (ends == 0 || ends > now)) return true;
    }
    // Transcripts can prove it too: a login after the failure, or, when no end time is known, an
    // answer more than 30 seconds after it.
    for (const auto& s : scans) {
      if (s.LoginAt > hitAt) return true;
      if (ok && ends == 0 && s.Answer > hitAt + 30) return true;
    }
    return false;
  }
};

/// What the watch knows about one tab.
struct signTab {
  int pid = 0;
  // When the watch first saw this pid. Failures much older than this belong to an earlier run.
  int64_t since = 0;
  std::string path;  ///< the file facts: written only by the watch's task
  int64_t mod = 0;
  uint64_t size = 0;
  signScan scan;
  // Failure ids whose kept message was sent again, moved or dismissed. They outlive a restart of
  // the tab's program and go when the tab does.
  std::map<std::string, bool> handled;
  // The box last sent, as JSON text, for spotting changes. "null" stands for no box; an empty
  // string matches no box text and so forces the next send.
  std::string last = "null";
};

// Shared by the watch and the box's actions, which may run side by side. Work that asks the claude
// program is done with `mu` released, so callers copy what they need, unlock, and look the entry
// up again afterwards.
struct signState {
  std::mutex mu;
  std::map<std::string, signAcct> accts;
  std::map<int, signTab> tabs;
  bool known = false;
  // Maps a failure id to the account it was first seen on. A failure that shows up in two tabs'
  // transcripts is thereby new just once.
  std::map<std::string, std::string> ids;
  std::chrono::nanoseconds interval{0};  ///< the running watch's; zero before its first look

  /// Reads "claude-signin.json" once per process, never under `mu`.
  void loadOnce() {
    {
      std::lock_guard lk(mu);
      if (known) return;
    }
    auto hits = signHitsLoad();
    std::lock_guard lk(mu);
    // Another caller may have loaded the file while this one was reading it. Applying the hits
    // twice could bring back a failure cleared in between.
    if (known) return;
    known = true;
    for (const auto& [key, h] : hits) {
      signAcct& a = accts[key];
      a.hitAt = h.at;
      a.hitEnds = h.ends;
    }
  }
  /// Called with `mu` held.
  signAcct& acct(const acctSlot& s) {
    signAcct& a = accts[signKey(s)];
    a.slot = s;
    return a;
  }
  /// Called with `mu` held.
  void save() {
    // Writes the whole set of open failures, so one whose hitAt was reset to 0 disappears from the
    // file.
    std::map<std::string, signHit> hits;
    for (const auto& [key, a] : accts)
      if (a.hitAt > 0) hits[key] = {a.hitAt, a.hitEnds};
    (void)signHitsSave(hits, unixNow());
  }
};

std::shared_ptr<signState> newSignState() { return std::make_shared<signState>(); }

namespace {

// How old a reading of the sign-in may grow before the watch asks the program again: often
// while a sign-in runs or near an end, seldom while all is well.
std::chrono::milliseconds signAgeOf(const signAcct& a, int64_t now, std::chrono::nanoseconds interval) {
  // An interval under a second sets the age as well, so a 200 ms watch also accepts readings up to
  // 200 ms old.
  if (interval < 1s) return std::chrono::duration_cast<std::chrono::milliseconds>(interval);
  if (a.signing > 0 && now - a.signing < kSigningFor) return 5s;
  if (a.ended(now) || (a.ends > 0 && a.ends - now < 3600)) return 60s;
  return 900s;
}

// An empty config stands for the default one and equals only another empty one; samePath is not
// asked about empty paths.
bool sameCfg(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return samePath(a, b);
}

}  // namespace

// Gives the age the watch itself accepts for this config's reading. 0 means that no watch is
// keeping the config fresh.
std::chrono::milliseconds deskHost::signKeptAge(const std::string& cfg) {
  int64_t ms = unixMs();
  std::lock_guard lk(sign->mu);
  if (sign->interval.count() <= 0) return 0ms;
  // A sign-in the watch has not looked at for two of its intervals has no live tab left.
  auto stale = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(sign->interval) + 1s;
  for (const auto& [key, a] : sign->accts) {
    if (!a.slot.WSL.empty() || a.lookedAtMs == 0 || !sameCfg(a.slot.Cfg, cfg)) continue;
    // With a 5 s interval the limit is 11 s since the last look.
    if (ms - a.lookedAtMs > stale.count()) continue;
    return signAgeOf(a, ms / 1000, sign->interval);
  }
  return 0ms;
}

// Both limits belong to the nearer stage: 3600 seconds left is "hour", 86400 is "day" and 86401 is
// "early". Beyond 345600 seconds (four days), or once ended, there is no stage.
std::string signStage(int64_t ends, int64_t now) {
  if (ends <= now || ends - now > 345600) return "";
  if (ends - now <= 3600) return "hour";
  if (ends - now > 86400) return "early";
  return "day";
}

// Folds each run of white space into one space, trims both ends, and shortens the result to 140
// code points.
std::string signWords(const std::string& text) {
  std::string out;
  bool space = false;
  for (unsigned char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      // The space is only remembered here and written before the next word, so none is left at the
      // end; at the start there is nothing to separate yet.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(ch);
  }
  // Cut by code points: a byte that starts one counts.
  size_t points = 0, cut = std::string::npos;
  for (size_t i = 0; i < out.size(); i++)
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
      // Marks where the 140th code point begins. A longer text keeps 139 points and the ellipsis
      // makes 140, with no UTF-8 sequence split.
      if (points == 139) cut = i;
      points++;
    }
  if (points <= 140) return out;
  return out.substr(0, cut) + "\u2026";
}

// The one-line form of the box for the agent's remote view. No box gives an empty line, and so
// does the "early" stage, which shows in the tab alone.
std::string signRemote(const ojson* box) {
  if (!box) return "";
  std::string state = box->value("state", ""), stage = box->value("stage", "");
  if (state == "back") return "Signed in to Claude again. Resend the last message on " + plat::hostName();
  if (state == "ended") return "Claude sign-in ended. Sign in again on " + plat::hostName();
  if (stage == "early") return "";
  std::tm tm{};
  if (!plat::localTime(static_cast<std::time_t>(box->value("ends", int64_t(0))), tm)) return "";
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Twelve-hour clock: hour 0 prints as 12 AM, 12 as 12 PM and 13 as 1 PM.
  int h = tm.tm_hour % 12;
  return fmt::format("Claude sign-in ends {} {} {}, {}:{:02} {}", days[tm.tm_wday % 7], months[tm.tm_mon % 12],
                     tm.tm_mday, h == 0 ? 12 : h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

bool deskHost::signOver(const acctSlot& s) {
  int64_t now = unixNow();
  // A failure kept from an earlier run counts before the watch's first look.
  sign->loadOnce();
  {
    std::lock_guard lk(sign->mu);
    if (auto it = sign->accts.find(signKey(s)); it != sign->accts.end() && it->second.ended(now)) return true;
  }
  return authEnded(s);
}

std::vector<acctSlot> deskHost::signWorks(const std::vector<acctSlot>& slots) {
  std::vector<acctSlot> out;
  for (const auto& s : slots)
    if (!signOver(s)) out.push_back(s);
  return out;
}

// Searches on the same side as the given account, its own distro or this computer, in acctRank's
// order. slotSignedIn comes last in the test, so it is asked one candidate at a time and no
// further than the first that passes. An empty slot means none.
acctSlot deskHost::signOther(const std::string& exe, const acctSlot& s) {
  std::vector<acctSlot> slots = s.WSL.empty() ? acctSlotsHere() : acctSlotsWSL(s.WSL);
  auto load = acctLoad(slots, nullptr);
  for (const auto& c : acctRank(signWorks(slots), load, unixNow()))
    if (c.Slot.Local != s.Local && slotSignedIn(exe, c.Slot)) return c.Slot;
  return {};
}

std::optional<acctSlot> deskHost::signSlotOf(const std::shared_ptr<deskTab>& t) {
  std::string cfg, distro;
  {
    std::lock_guard lk(t->mu);
    if (!t->ag) return std::nullopt;
    cfg = t->ag->Cfg;
    distro = t->ag->WSL;
  }
  if (auto s = slotOf(acctSlotsFor(t), cfg)) return s;
  // A distro's config that matches no listed slot cannot be given a local path here, so the tab
  // has no known sign-in. For a config on this computer, a slot is made up from the path below.
  if (!distro.empty()) return std::nullopt;
  if (!cfg.empty()) return acctSlot{std::filesystem::path(cfg).filename().string(), cfg, cfg, "", ""};
  return acctSlot{"default", "", claudeDefaultLocal(), "", ""};
}

// Refreshes one account unless its reading is younger than maxAge; 0 forces a new one. The slot is
// copied out first so that the slow question runs without the lock.
void deskHost::signRead(const std::string& exe, const std::string& key, std::chrono::milliseconds maxAge) {
  acctSlot slot;
  {
    std::lock_guard lk(sign->mu);
    auto it = sign->accts.find(key);
    if (it == sign->accts.end()) return;
    if (it->second.known && unixMs() - it->second.readAtMs < maxAge.count()) return;
    slot = it->second.slot;
  }
  bool known, ok;
  int64_t ends;
  if (!slot.WSL.empty()) {
    ok = slotSignedIn(exe, slot);
    ends = claudeCredEnds(slot.Local + "/.credentials.json");
    known = true;
  } else {
    // A reading another part of the host took within the watch's own age will do.
    claudeAuthSeen seen = claudeAuthRead(exe, slot.Cfg, maxAge);
    ok = seen.ok;
    known = seen.known;
    ends = seen.ends;
  }
  std::lock_guard lk(sign->mu);
  signAcct& a = sign->accts[key];
  a.readAtMs = unixMs();
  // A failed reading leaves the earlier known, ok and ends as they were.
  if (!known) return;
  a.known = true;
  a.ok = ok;
  a.ends = ends;
  if (ok) a.seenOK = true;
  else if (a.hitAt > 0) a.sawOut = true;
}

void deskHost::signDrop(const std::shared_ptr<deskTab>& t) {
  // The watch calls this for every tab that is not live, so a tab without a box must cost nothing
  // and send nothing.
  if (!t->Sign.load()) return;
  t->Sign.store(nullptr);
  std::shared_ptr<xdAgent> ag;
  {
    std::lock_guard lk(t->mu);
    ag = t->ag;
  }
  if (ag) ag->signSay("");
  {
    std::lock_guard lk(sign->mu);
    sign->tabs[t->ID].last = "null";
  }
  sendTab(t);
}

void deskHost::signLoop(const base::Context& until) {
  std::string every = plat::getEnv("VEXMOOR_SIGN_WATCH");
  // "0" turns the watch off. An unset, unreadable, zero or negative duration gives 5 seconds.
  if (every == "0") return;
  auto d = parseGoDuration(every);
  std::chrono::nanoseconds interval = d && d->count() > 0 ? *d : std::chrono::nanoseconds(5s);
  while (!until.waitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval))) signTick(interval);
}

// One pass in four steps: scan each live tab's transcript and record new failures, refresh each
// account once, rebuild the tabs' boxes and send the changed ones, then forget closed tabs. The
// order matters: boxes are built from the account state settled just before.
void deskHost::signTick(std::chrono::nanoseconds interval) {
  std::string exe = findExe("claude");
  int64_t now = unixNow();
  sign->loadOnce();
  struct watched {
    std::shared_ptr<deskTab> t;
    std::string key;
  };
  std::vector<watched> kept;
  std::set<int> present;
  for (const auto& t : tabList()) {
    present.insert(t->ID);
    bool live;
    int pid = 0;
    std::string sid, cwd;
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(t->mu);
      live = t->p && t->Kind == "agent" && t->Provider == "claude" && !t->Mirror && !t->ReadOnly;
      if (live) {
        pid = t->p->Pid();
        ag = t->ag;
        sid = t->Sid;
        cwd = ag && !ag->Cwd.empty() && ag->WSL.empty() ? ag->Cwd : t->Cwd;
      }
    }
    if (!live) {
      signDrop(t);
      continue;
    }
    auto slot = signSlotOf(t);
    // The tab is already in `present`, so its state survives this pass though no box is worked
    // out.
    if (!slot) continue;
    std::string key = signKey(*slot), path = transcriptIn(slot->Local, cwd, sid);
    int64_t since;
    std::string factsPath;
    int64_t factsMod;
    uint64_t factsSize;
    signScan stored;
    {
      std::lock_guard lk(sign->mu);
      signTab& st = sign->tabs[t->ID];
      (void)sign->acct(*slot);
      if (st.pid != pid) {
        st.pid = pid;
        st.since = now;
        // A new program has a new agent record, whose line is still to be said: the next box
        // goes out whatever it is.
        st.last.clear();
      }
      // The file facts are copied so that the transcript can be checked and read without holding
      // the lock.
      since = st.since;
      factsPath = st.path;
      factsMod = st.mod;
      factsSize = st.size;
      stored = st.scan;
    }
    // The scan: again only when the file changed.
    signScan scan;
    int64_t mod = 0;
    uint64_t size = 0;
    bool looked = !path.empty() && transcriptFacts(path, mod, size);
    // No path means nothing to report. An unreadable or unchanged file keeps the stored scan, so a
    // passing read error does not make a box vanish.
    if (path.empty()) scan = {};
    else if (!looked || (path == factsPath && mod == factsMod && size == factsSize)) scan = stored;
    else scan = claudeSignScanOf(path);
    bool fresh = false, record = false;
    {
      std::lock_guard lk(sign->mu);
      signTab& st = sign->tabs[t->ID];
      if (looked) {
        st.path = path;
        st.mod = mod;
        st.size = size;
      }
      st.scan = scan;
      signAcct& a = sign->acct(*slot);
      if (!scan.ID.empty()) {
        // True the first time this process meets the failure id; later passes see the same scan
        // and get false.
        fresh = sign->ids.emplace(scan.ID, key).second;
        a.seenOK = true;
      }
      // An old failure in a resumed transcript must not count: with `since` 1000, one at 940 is
      // recorded and one at 939 is not. Nor does one already followed by a login.
      if (fresh && scan.At > a.hitAt && scan.At >= since - 60 && scan.LoginAt <= scan.At) {
        record = true;
        a.hitAt = scan.At;
        a.sawOut = false;
        a.signing = 0;
      }
    }
    if (record) {
      // The cached reading predates the failure, so it is dropped and a new one forced. hitEnds
      // then holds the end time of the credentials that failed, which cleared() compares against.
      claudeAuthForget(slot->Cfg);
      signRead(exe, key, 0ms);
      std::lock_guard lk(sign->mu);
      signAcct& a = sign->acct(*slot);
      a.hitEnds = a.ends;
      sign->save();
    }
    // Claude Code stopped at the failure without ending its turn.
    if (fresh && ag && ag->hookState(xdClock::now()).first == "working") ag->setState("idle");
    kept.push_back({t, key});
  }

  // Tabs on the same account are grouped, so the account is read once per pass and any of their
  // transcripts can clear its failure.
  std::map<std::string, std::vector<signScan>> byAcct;
  {
    std::lock_guard lk(sign->mu);
    for (const auto& w : kept) byAcct[w.key].push_back(sign->tabs[w.t->ID].scan);
  }
  {
    std::lock_guard lk(sign->mu);
    sign->interval = interval;
  }
  for (const auto& [key, scans] : byAcct) {
    std::chrono::milliseconds age;
    {
      std::lock_guard lk(sign->mu);
      age = signAgeOf(sign->accts[key], now, interval);
    }
    signRead(exe, key, age);
    {
      std::lock_guard lk(sign->mu);
      // Stamped after the reading, even if that was skipped as recent enough, so signKeptAge sees
      // the account as still watched.
      sign->accts[key].lookedAtMs = unixMs();
    }
    bool lookOther = false;
    acctSlot slot;
    {
      std::lock_guard lk(sign->mu);
      signAcct& a = sign->accts[key];
      if (a.cleared(now, scans)) {
        a.hitAt = 0;
        a.hitEnds = 0;
        a.sawOut = false;
        a.signing = 0;
        claudeAuthForget(a.slot.Cfg);
        sign->save();
      }
      // At most one search a minute per account. otherAt is set even when nothing was found, so a
      // fruitless search is not repeated every pass.
      lookOther = a.ended(now) && now - a.otherAt > 60;
      slot = a.slot;
    }
    if (lookOther) {
      acctSlot other = signOther(exe, slot);
      std::lock_guard lk(sign->mu);
      signAcct& a = sign->accts[key];
      a.other = other;
      a.otherAt = now;
    }
  }

  for (const auto& w : kept) {
    bool can = deskClaudeOwn(w.t);
    std::shared_ptr<const ojson> box;
    std::string text = "null";
    {
      std::lock_guard lk(sign->mu);
      signTab& st = sign->tabs[w.t->ID];
      const signAcct& a = sign->accts[w.key];
      ojson b;
      std::string label =
          !a.slot.Email.empty() || !a.slot.WSL.empty() ? acctLabel(a.slot) : claudeAcctLabel(a.slot.Cfg);
      std::string kept, id, state, stage;
      bool cut = false;
      int images = 0;
      // The unsent message is offered until it is handled or the failure is 604800 seconds (seven
      // days) old.
      if (!st.scan.ID.empty() && !st.handled[st.scan.ID] && now - st.scan.At < 604800) {
        kept = signWords(st.scan.Kept);
        cut = st.scan.Cut;
        images = st.scan.Images;
        id = st.scan.ID;
      }
      bool signing = false;
      std::string other, otherAs;
      // The first match wins: an ended sign-in hides everything else, then a message waiting after
      // a new sign-in, then a coming end.
      if (a.ended(now)) {
        state = "ended";
        signing = a.signing > 0 && now - a.signing < kSigningFor;
        // An end without an open failure, such as an end time that passed, still needs an id for
        // the box.
        if (id.empty()) id = "acct";
        if (!a.other.Local.empty() && can) {
          other = a.other.Name;
          otherAs = acctLabel(a.other);
        }
      } else if ((!kept.empty() || cut) && a.known && a.ok) {
        state = "back";
      } else if (a.known && a.ok && !signStage(a.ends, now).empty()) {
        state = "soon";
        stage = signStage(a.ends, now);
        id.clear();
      }
      if (!state.empty()) {
        b["state"] = state;
        if (!stage.empty()) b["stage"] = stage;
        b["label"] = label;
        if (a.ends) b["ends"] = a.ends;
        if (!kept.empty()) b["kept"] = kept;
        if (cut) b["cut"] = true;
        if (images) b["images"] = images;
        if (!other.empty()) b["other"] = other;
        if (!otherAs.empty()) b["other_as"] = otherAs;
        if (can) b["can"] = true;
        if (signing) b["signing"] = true;
        if (!id.empty()) b["id"] = id;
        box = std::make_shared<const ojson>(std::move(b));
        text = box->dump();
      }
      // An unchanged box is not sent again. For a changed one, the agent and tab calls below run
      // after the lock is released.
      if (text == st.last) continue;
      st.last = text;
    }
    w.t->Sign.store(box);
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(w.t->mu);
      ag = w.t->ag;
    }
    if (ag) ag->signSay(signRemote(box.get()));
    sendTab(w.t);
  }

  std::lock_guard lk(sign->mu);
  // Forgets tabs no longer listed, along with their handled ids. Tabs that are merely not live
  // stay.
  for (auto it = sign->tabs.begin(); it != sign->tabs.end();)
    it = present.count(it->first) ? std::next(it) : sign->tabs.erase(it);
}

// ---- the box's actions

base::Error deskHost::typeLogin(const std::shared_ptr<deskTab>& t) {
  std::shared_ptr<ptyProc> p;
  std::shared_ptr<xdAgent> ag;
  {
    std::lock_guard lk(t->mu);
    p = t->p;
    ag = t->ag;
  }
  if (!p || !ag) return base::newError("it is not running");
  // Typing into a working agent or an open question would put "/login" in the wrong place, so any
  // state but idle is refused.
  if (std::string st = ag->State(xdClock::now()).first; st != "idle") return base::newError("it is busy (" + st + ")");
  // The output's tail may still hold the prompt drawn before a question that is open now; the
  // screen itself must show the input box, or the Enter would answer that question.
  auto box = [t] { return t->inputText(); };
  if (!ag->readyScreen() || !box().second) return base::newError("it is not at its prompt");
  // Held from the draft check to the Enter. A half-typed message must not get "/login" appended
  // and be sent with it.
  std::lock_guard lk(t->draft.mu);
  if (t->draft.drafting(std::chrono::system_clock::now(), box)) return errQueued;
  // Text and Enter are separate writes, with xdLanded between them watching the input box, so that
  // the Enter follows text that has arrived.
  if (auto n = p->Write("/login"); !n) return n.error();
  xdLanded(*ag, box);
  if (auto n = p->Write("\r"); !n) return n.error();
  return {};
}

// Tries to type /login in the tab for up to 5 seconds, at least once. If that fails, an account on
// this computer gets a login job instead, while one in a distro gets an error asking the user to
// do it in the tab.
void deskHost::signLogin(const std::shared_ptr<deskTab>& t) {
  auto slot = signSlotOf(t);
  if (!slot) return;
  auto until = std::chrono::steady_clock::now() + 5s;
  base::Error err;
  for (;;) {
    bool live;
    {
      std::lock_guard lk(t->mu);
      live = t->p != nullptr;
    }
    if (!live) {
      err = base::newError("it is not running");
      break;
    }
    err = typeLogin(t);
    if (!err || std::chrono::steady_clock::now() >= until) break;
    // The host is stopping: leave without starting a login job or marking a sign-in as running.
    if (ctx.waitFor(250ms)) return;
  }
  if (err) {
    if (!slot->WSL.empty()) {
      std::string title;
      {
        std::lock_guard lk(t->mu);
        title = t->Title;
      }
      errorf("{}: could not start /login there ({}). Clear or send what is typed in it, then try again, or type /login",
             title, err.text());
      return;
    }
    claudeLoginJob(slot->Cfg);
  }
  // Drops the cached reading from before the login. The time set below makes the watch ask every 5
  // seconds and the box show the sign-in as running.
  claudeAuthForget(slot->Cfg);
  std::lock_guard lk(sign->mu);
  sign->acct(*slot).signing = unixNow();
}

// Runs one button of the box: move, login, resend or dismiss. `name` matters to move alone, and an
// unknown op does nothing.
void deskHost::signOp(int id, const std::string& op, const std::string& name) {
  auto t = tab(id);
  if (!t) return;
  std::string title;
  {
    std::lock_guard lk(t->mu);
    if (t->Provider != "claude" || t->Kind != "agent" || !t->ag) return;
    title = t->Title;
  }
  if (!deskClaudeOwn(t)) {
    errorf(
        "{}: this session may not use this computer's Claude accounts (remote control, a lent sign-in, or another "
        "person's account in the app)",
        title);
    return;
  }
  signScan scan;
  bool handled;
  {
    std::lock_guard lk(sign->mu);
    signTab& st = sign->tabs[id];
    scan = st.scan;
    // Remembers whether the message was dealt with before this press, since move marks it handled
    // before it decides about sending.
    handled = !scan.ID.empty() && st.handled[scan.ID];
  }
  std::string again;
  // Uses the full kept text, not the shortened one shown in the box. A turn cut off with no kept
  // message gets a request to continue instead.
  if (!scan.Kept.empty()) {
    again = scan.Kept;
    if (scan.Images > 0) again += "\n\n(The message had images; they could not be sent again.)";
  } else if (scan.Cut) {
    again = "Continue your work from where you stopped. (Your Claude sign-in ended in the middle of it.)";
  }
  auto mark = [&](bool on) {
    std::lock_guard lk(sign->mu);
    if (!scan.ID.empty()) sign->tabs[id].handled[scan.ID] = on;
  };
  auto live = [&] {
    std::lock_guard lk(t->mu);
    return t->p;
  };
  if (op == "move") {
    // Marked before the switch so that the watch does not offer the message again meanwhile; a
    // failed switch takes the mark back.
    mark(true);
    if (base::Error err = acctSwitch(t, name)) {
      mark(false);
      errorf("{}: {}", title, err.text());
      return;
    }
    if (!again.empty() && !handled && live()) firstPrompt(t, again);
  } else if (op == "login") {
    signLogin(t);
  } else if (op == "resend") {
    auto p = live();
    if (!p || again.empty() || handled) return;
    // Two presses may arrive side by side: only the one that marks the box handled sends.
    {
      std::lock_guard lk(sign->mu);
      if (!scan.ID.empty()) {
        bool& done = sign->tabs[id].handled[scan.ID];
        if (done) return;
        done = true;
      }
    }
    auto [queued, err] = deskTabSend(t, p, again);
    (void)queued;
    // The send failed, so the mark is taken back and the box can offer the message again.
    if (err) {
      mark(false);
      errorf("{}: the message was not sent again: {}", title, err.text());
    }
  } else if (op == "dismiss") {
    // Hides the kept message only. If the sign-in has ended, the box stays, now with the id
    // "acct".
    mark(true);
  }
}

}  // namespace vxm
