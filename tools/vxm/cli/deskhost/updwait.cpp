// The keeper's update wait (the message, the wait file and the question on the screen), and
// `vxm desk update`, which asks the desktop app through two files in its data folder.
#include <cmath>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/rounding.h"
#include "base/text.h"
#include "core/account.h"
#include "core/client.h"
#include "core/procs.h"
#include "keeper.h"
#include "plat/net.h"
#include "plat/proc.h"

namespace vxm {

namespace {

// Keeps 30 random bits and adds the offset, so the result lies between 1048576 and 1074790399:
// never zero or negative, and within a 32-bit int.
int randomRid() {
  std::string b = base::randomBytes(4);
  uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
  return static_cast<int>((v & 0x3FFFFFFF) + 0x100000);
}

std::string dur(std::chrono::nanoseconds d) { return base::durationText(d); }

}  // namespace

// ---- the wait record

ojson deskUpdWait::json() const {
  ojson j;
  j["pid"] = Pid;
  j["since"] = Since;
  j["n"] = N;
  j["line"] = Line;
  j["tabs"] = bgTabsJSON(Tabs, true);
  // Both keys appear only once a question has been put or answered; updWaitFrom() reads their
  // absence as 0 and empty.
  if (AskedAt != 0) j["asked_at"] = AskedAt;
  if (!Answer.empty()) j["answer"] = Answer;
  return j;
}

// Only a value that isn't an object is refused. Missing fields fall back to 0 or empty, and a
// missing pid then makes readUpdWait() report the wait as not live.
std::optional<deskUpdWait> updWaitFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  deskUpdWait w;
  w.Pid = static_cast<int>(msgNum(j, "pid", 0));
  w.Since = msgNum(j, "since", 0);
  w.N = static_cast<int>(msgNum(j, "n", 0));
  w.Line = msgStr(j, "line");
  if (auto t = j.find("tabs"); t != j.end()) w.Tabs = bgTabsFrom(*t);
  w.AskedAt = msgNum(j, "asked_at", 0);
  w.Answer = msgStr(j, "answer");
  return w;
}

// The flag is true only if the record could be read and its process still runs. A record left by a
// process that has ended is still returned, with false, so check the flag before relying on it.
std::pair<deskUpdWait, bool> readUpdWait(const std::string& sock) {
  auto body = base::readRegularFile(sock + ".wait", 1 << 20);
  if (!body) return {{}, false};
  auto j = base::jsonParse(*body);
  if (!j) return {{}, false};
  auto w = updWaitFrom(*j);
  if (!w) return {{}, false};
  return {*w, w->Pid > 0 && processAlive(w->Pid)};
}

std::chrono::nanoseconds deskBgAskFor(const char* name, std::chrono::nanoseconds def) { return envDuration(name, def); }

std::pair<std::string, std::string> deskUpdAskText(const deskUpdWait& w, int64_t now) {
  // Rounds to the nearest minute, halves up: 89 s shows as 1 min, 90 s as 2.
  int64_t mins = static_cast<int64_t>(base::roundHalfAway(static_cast<double>(now - w.Since) / 60.0));
  std::string lines;
  for (size_t i = 0; i < w.Tabs.size(); i++) {
    const bgTab& t = w.Tabs[i];
    std::string cmds;
    for (size_t k = 0; k < t.Cmds.size(); k++) {
      if (k) cmds += "; ";
      // A command without Words is shown by its Name. Two commands in one tab read "build: make;
      // npm test", with each tab on its own line.
      cmds += t.Cmds[k].Words.empty() ? t.Cmds[k].Name : t.Cmds[k].Words;
    }
    if (i) lines += "\n";
    lines += t.Name + ": " + cmds;
  }
  std::string text = fmt::format(
      "An update to Vexmoor's helper has waited {} min for {} background {}:\n\n{}\n\nWait: the update waits until "
      "they end (nothing is lost).\nRestart anyway: these commands END now; the tabs restart on the new helper and "
      "resume their sessions.",
      mins, w.N, w.N == 1 ? "command" : "commands", lines);
  return {"Update waits for background commands", text};
}

// ---- the waiter

void deskUpdWaiter::log(const deskHost& h, const std::string& text) {
  // ask() calls this with mu held, so a logf must not call back into the waiter.
  if (logf) logf(text);
  else deskLog(h.c, text);
}

// Takes the current count of background commands and is meant to be called again while the wait
// lasts: a question falls due only inside such a call, as no timer runs here. The first call opens
// the record and fixes Since; later ones refresh just the count, tabs and line.
void deskUpdWaiter::note(deskHost& h, int n, const std::vector<bgTab>& tabs, bool attached) {
  deskUpdWait copy;
  bool asknow = false;
  {
    std::lock_guard lk(mu);
    auto now = std::chrono::steady_clock::now();
    if (!w) {
      w = deskUpdWait{};
      w->Pid = plat::currentPid();
      w->Since = unixNow();
      // The first question comes 20 minutes into the wait unless the variable sets another time.
      // The steady clock keeps this apart from changes to the wall clock, which Since uses.
      nextAsk = now + deskBgAskFor("VEXMOOR_DESK_BG_ASK", std::chrono::minutes(20));
    }
    w->N = n;
    w->Tabs = tabs;
    w->Line = n > 0 ? bgWaitLine(n, tabs) : std::string();
    // asking is tested and set under the same lock, so two calls at once can't open two sheets.
    // After Restart anyway, force keeps further questions away.
    if (n > 0 && attached && !asking && !force.load() && now >= nextAsk) {
      asknow = true;
      asking = true;
      w->AskedAt = unixNow();
      // The old answer goes, so that the record doesn't show a reply to a question that is still
      // open.
      w->Answer.clear();
    }
    copy = *w;
  }
  // publish() locks mu itself, so it is called with the lock released and works on the copy.
  publish(h, copy, false);
  // ask() waits for a person, so it runs as its own task. The task keeps this and h by pointer and
  // reference, so both must outlive it.
  if (asknow) h.tasks.go([this, &h, copy](const base::Context&) { ask(h, copy); });
}

// Ends the wait. A sheet that is still open stays open; ask() finds the record gone when it
// returns and drops the answer.
void deskUpdWaiter::clear(deskHost& h) {
  bool had;
  {
    std::lock_guard lk(mu);
    had = w.has_value();
    w.reset();
  }
  if (had) publish(h, std::nullopt, false);
}

// Sends the message and writes the file again even if nothing changed; does nothing when no wait
// is on.
void deskUpdWaiter::resend(deskHost& h) {
  std::optional<deskUpdWait> copy;
  {
    std::lock_guard lk(mu);
    copy = w;
  }
  if (copy) publish(h, copy, true);
}

// Without a record it sends n 0 with no tabs, which tells the app the wait is over, and removes
// the file. Message and file are compared separately because the file also holds pid, asked_at and
// answer: a new asked_at alone rewrites the file but sends nothing.
void deskUpdWaiter::publish(deskHost& h, const std::optional<deskUpdWait>& rec, bool forced) {
  ojson m;
  m["t"] = "h.update.wait";
  m["n"] = 0;
  m["line"] = "";
  m["tabs"] = ojson::array();
  if (rec) {
    m["n"] = rec->N;
    m["line"] = rec->Line;
    m["since"] = rec->Since;
    m["tabs"] = bgTabsJSON(rec->Tabs, true);
  }
  std::string text = deskLine(m);
  bool changed;
  std::string path;
  {
    std::lock_guard lk(mu);
    changed = text != sent;
    sent = text;
    path = file;
  }
  if (changed || forced) h.send(m);
  // An empty path means no wait file is kept; the message has gone out already.
  if (path.empty()) return;
  std::string bytes = rec ? base::jsonEncode(rec->json(), false, false) : std::string();
  bool differ;
  {
    std::lock_guard lk(mu);
    differ = bytes != sentF;
    sentF = bytes;
  }
  if (!differ && !forced) return;
  if (rec) (void)base::writeFileAtomic(path, bytes, 0600);
  else (void)plat::removeFile(path);
}

void deskUpdWaiter::ask(deskHost& h, deskUpdWait copy) {
  auto [title, text] = deskUpdAskText(copy, unixNow());
  // Blocks until there is a choice, so mu must not be held here; note() and clear() go on working
  // meanwhile.
  int i = h.chooseOf(title, text, {"Wait", "Restart anyway"}, std::nullopt, randomRid());
  std::optional<deskUpdWait> now;
  {
    std::lock_guard lk(mu);
    asking = false;
    // Since tells one wait from another. If this wait ended, or a new one began while the sheet
    // was up, the answer belongs to the old one and is dropped. asking is cleared before this
    // return, or the new wait could never ask.
    if (!w || w->Since != copy.Since) return;
    // Only index 1, the second button, ends the commands. Whatever else comes back counts as Wait,
    // so nothing is lost by closing the sheet.
    if (i == 1) {
      w->Answer = "restart";
      force.store(true);
      std::string names;
      for (size_t k = 0; k < w->Tabs.size(); k++) names += (k ? ", " : "") + w->Tabs[k].Name;
      log(h,
          fmt::format("the person chose Restart anyway on this computer's screen: {} background commands in {} end now",
                      w->N, names));
    } else {
      w->Answer = "wait";
      auto again = deskBgAskFor("VEXMOOR_DESK_BG_REASK", std::chrono::hours(1));
      // The hour counts from the answer, not from the question: a sheet left up for 30 minutes
      // still gives a full hour of quiet.
      nextAsk = std::chrono::steady_clock::now() + again;
      log(h, "the person chose Wait (or closed the sheet): the update keeps waiting; asked again in " + dur(again));
    }
    now = w;
  }
  publish(h, now, false);
}

// ---- vxm desk update

namespace {

const char* const kUpdateUsage =
    "vxm desk update now [--json] [--wait SECONDS]    check the feed now, download and swap (tabs stay); prints from "
    "-> to\n"
    "vxm desk update check [--json] [--wait SECONDS]  check now and say what there is (\"A -> B is ready\" or \"up to "
    "date\")\n"
    "vxm desk update status [--json]                  what the last Update now did\n"
    "  This computer's own Vexmoor Desktop only (its data folder; VEXMOOR_DESK_DIR overrides). Exit 0: up to date, "
    "ready or updated.\n";

// All keys are written even when empty, so scripts reading --json can rely on them.
ojson updStateJSON(const deskUpdState& s) {
  ojson j;
  j["phase"] = s.Phase;
  j["from"] = s.From;
  j["to"] = s.To;
  j["line"] = s.Line;
  j["req"] = s.Req;
  j["version"] = s.Version;
  j["latest"] = s.Latest;
  j["released"] = s.Released;
  j["notes"] = s.Notes;
  j["verdict"] = s.Verdict;
  j["copies"] = s.Copies;
  j["pid"] = s.Pid;
  return j;
}

}  // namespace

// Six random bytes as 12 hex digits; deskUpdateCmd() uses it to know the answer to its own
// request.
std::string deskHelperID() { return base::encodeHex(base::randomBytes(6)); }

// A missing file, broken JSON and a value that isn't an object all return false, which the polling
// loop takes as no answer yet and tries again.
std::pair<deskUpdState, bool> deskUpdateRead(const std::string& dir) {
  deskUpdState s;
  auto body = base::readFile(dir + "/update-now.json", 4 << 20);
  if (!body) return {s, false};
  auto j = base::jsonParse(*body);
  if (!j || !j->is_object()) return {s, false};
  s.Phase = msgStr(*j, "phase");
  s.From = msgStr(*j, "from");
  s.To = msgStr(*j, "to");
  s.Line = msgStr(*j, "line");
  s.Req = msgStr(*j, "req");
  s.Version = msgStr(*j, "version");
  s.Latest = msgStr(*j, "latest");
  s.Released = msgStr(*j, "released");
  s.Notes = msgStr(*j, "notes");
  s.Verdict = msgStr(*j, "verdict");
  s.Copies = msgStr(*j, "copies");
  s.Pid = msgNum(*j, "pid", 0);
  return {s, true};
}

std::string deskUpdateFacts(const deskUpdState& s) {
  std::string v = s.Version;
  size_t dots = 0;
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] == '.' && ++dots == 3) {
      v.resize(i);
      break;
    }
  std::string out = "This computer: " + v + "\nLatest: " + s.Latest;
  if (!s.Released.empty()) out += " (" + s.Released + ")";
  out += "\n";
  // A verdict other than these three adds no line, leaving just the two versions.
  if (s.Verdict == "uptodate") out += "Up to date\n";
  else if (s.Verdict == "available") {
    out += "Update available: " + s.Latest + "\n";
    if (!s.Notes.empty()) out += "What changed: " + s.Notes + "\n";
  } else if (s.Verdict == "error") out += "Couldn't check: " + s.Line + "\n";
  return out;
}

// Writes a request with the word and a fresh id, then reads the app's state file every 250 ms
// until it carries that id and a final phase. The exit status follows that phase, except that
// running without arguments prints the usage and succeeds.
base::Error deskUpdateCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    (void)c.stdout_->write(kUpdateUsage);
    return {};
  }
  const std::string word = args[0];
  if (word != "now" && word != "check" && word != "status")
    return base::newError(std::string("usage:\n") + kUpdateUsage);
  bool asJSON = false;
  int64_t waitS = 900;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--json") {
      asJSON = true;
    } else if (args[i] == "--wait") {
      if (i + 1 >= args.size()) continue;
      const std::string& v = args[++i];
      // The limit of 9 digits is tested before stoll, which would throw on a number too large for
      // it. Zero is refused.
      if (!base::allDigits(v) || v.size() > 9 || std::stoll(v) < 1)
        return base::newError("vxm desk update: --wait wants seconds");
      waitS = std::stoll(v);
    } else {
      return base::newError("vxm desk update: unknown argument " + base::quote(args[i]));
    }
  }
  std::string dir = deskDataDir();
  if (dir.empty())
    return base::newError("vxm desk update: Vexmoor Desktop has no data folder on this system (Mac and Windows only)");
  std::string id = deskHelperID();
  std::string req = dir + "/update-now.req";
  // The folder must exist before the request can be written. The atomic write keeps the app from
  // reading half a line.
  if (auto e = base::makeDirs(dir, 0700)) return base::errorf("vxm desk update: {}", e.text());
  if (auto e = base::writeFileAtomic(req, word + " " + id + "\n", 0600))
    return base::errorf("vxm desk update: {}", e.text());

  auto start = std::chrono::steady_clock::now();
  // Two limits: 8 s for any sign of the app, and waitS for the final result. With --wait 3 the
  // second comes first, so the command ends after 3 s with "no result".
  auto answerBy = start + std::chrono::seconds(8);
  auto resultBy = start + std::chrono::seconds(waitS);
  std::optional<int64_t> firstPid;
  std::string lastLine;
  std::optional<deskUpdState> last;
  for (;;) {
    auto [s, ok] = deskUpdateRead(dir);
    // The file may still hold the state of an earlier request; only one that carries this id
    // counts.
    if (ok && s.Req == id) {
      // Kept from the first answer, because the app may come back under another pid after the
      // swap; the closing line shows both.
      if (!firstPid) firstPid = s.Pid;
      last = s;
      // Each progress line is printed once, when it changes. With --json they are held back so
      // that the output stays a single JSON value.
      if (!asJSON && word != "status" && !s.Line.empty() && s.Line != lastLine) {
        (void)c.stdout_->write(s.Line + "\n");
        lastLine = s.Line;
      }
      // status is done with the first answer, whatever its phase; now and check go on until one of
      // the four final phases.
      if (word == "status") break;
      if (s.Phase == "uptodate" || s.Phase == "ready" || s.Phase == "updated" || s.Phase == "error") break;
    }
    auto now = std::chrono::steady_clock::now();
    // Once the app has answered, this limit no longer applies. The request is removed so that an
    // app started later doesn't carry out a command that was given up.
    if (!last && now >= answerBy) {
      (void)plat::removeFile(req);
      return base::newError(
          "vxm desk update: Vexmoor Desktop did not answer (not running, or a build from before Update now: quit and "
          "reopen it once, or use Help, Updates)");
    }
    if (now >= resultBy)
      return base::newError(fmt::format("vxm desk update: no result after {}; last: {} {}",
                                        dur(std::chrono::seconds(waitS)), last ? last->Phase : "",
                                        last ? last->Line : ""));
    if (base::sleepContext(ctx, std::chrono::milliseconds(250))) return ctx.err();
  }
  // The loop is left by break only after an answer was stored, so last and firstPid both hold a
  // value here.
  const deskUpdState& s = *last;
  if (asJSON) (void)c.stdout_->write(base::jsonEncode(updStateJSON(s), false, false) + "\n");
  else {
    if (word == "status") (void)c.stdout_->write(s.Phase + ": " + s.Line + "\n");
    if (word == "check" || word == "status") {
      if (!s.Latest.empty()) (void)c.stdout_->write(deskUpdateFacts(s));
      if (!s.Copies.empty()) (void)c.stdout_->write(s.Copies + "\n");
    }
    if (s.Phase == "updated")
      (void)c.stdout_->write(
          fmt::format("Vexmoor Desktop {} -> {}: updated (pid {} -> {})\n", s.From, s.Version, *firstPid, s.Pid));
  }
  // Comes after the output, so --json still prints the full state when the update failed.
  if (s.Phase == "error") return base::newError("vxm desk update: " + s.Line);
  return {};
}

}  // namespace vxm
