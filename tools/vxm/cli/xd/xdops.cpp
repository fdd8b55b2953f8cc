// The socket's operations that act on whole sessions: stopping a tab's program so the session
// can move, starting it again, opening a new agent tab on request (with the person's yes for a
// mode that skips their asks, and the first prompt typed once it is ready), the pin, name and
// promote requests, and a Claude tab's sign-in.
#include <filesystem>

#include "agents/claudeaccts.h"
#include "agents/providers.h"
#include "agents/sessions.h"
#include "agents/stop.h"
#include "agents/transcript.h"
#include "agents/wsl.h"
#include "base/text.h"
#include "core/procs.h"
#include "deskhost/host.h"
#include "sessions/facts.h"
#include "agents/sesstitles.h"
#include "xdsocket.h"
#include "xdwire.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The error_code overload turns a path that cannot be read into false instead of an exception; an
// empty path is false too.
bool isFolder(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

// The wording of each permission mode for the person: its label and what it lets the agent do.
struct modeWords {
  const char* label;
  // Empty for the modes that still ask, since approveMode shows it only for the modes skipsAsks
  // picks out.
  const char* explain;
};

// An empty or unknown mode falls through to the default wording, so the label alone does not prove
// that the mode was recognized.
modeWords wordsOf(const std::string& mode) {
  if (mode == "auto")
    return {"auto mode (Claude Code decides what to ask)",
            "It will decide for itself which steps need your OK, and ask only for those."};
  if (mode == "plan") return {"plan mode", ""};
  if (mode == "acceptEdits")
    return {"accept file edits without asking",
            "It will create and change files without asking you first. It still asks before running commands."};
  if (mode == "bypassPermissions")
    return {"skip all permission prompts",
            "It will run commands, edit and delete files and use the network in that folder and beyond without "
            "asking you first."};
  return {"ask before each step (default)", ""};
}

// Whether a new session in this mode would act without the person's asks.
bool skipsAsks(const std::string& provider, const std::string& mode) {
  // The two lists differ on purpose: "acceptEdits" is put to the person for claude but not for
  // codex. A mode or provider that is not listed counts as asking, and xdStartOp then starts it
  // without a question, so a new mode that skips asks needs an entry here and in wordsOf.
  if (provider == "claude") return mode == "auto" || mode == "acceptEdits" || mode == "bypassPermissions";
  if (provider == "codex" || provider == "grok" || provider == "gemini" || provider == "agy")
    return mode == "bypassPermissions";
  return false;
}

// The part that the h.sess.* messages share; callers add "name" or "on" before passing it to
// sessOp.
nlohmann::json prefMsg(const std::string& provider, const std::string& sid) {
  return nlohmann::json{{"provider", provider}, {"sid", sid}};
}

}  // namespace

ojson deskSessReply::json() const {
  ojson j;
  // Written even when false, so a failed start reads {"ok":false,"error":"..."}.
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  if (!id.empty()) j["id"] = id;
  if (!sid.empty()) j["sid"] = sid;
  if (titled) j["titled"] = true;
  if (prompted) j["prompted"] = true;
  if (pinned) j["pinned"] = true;
  if (!mode.empty()) j["mode"] = mode;
  if (!note.empty()) j["note"] = note;
  return j;
}

// ---- stopping

std::pair<std::optional<std::vector<std::string>>, base::Error> xdSocket::xdStopTab(const std::shared_ptr<deskTab>& t) {
  std::shared_ptr<ptyProc> p;
  std::shared_ptr<base::Chan<int>> done;
  std::shared_ptr<xdAgent> ag;
  {
    // Only the three pointers are copied under the lock. The stop can wait a long time, and the
    // shared pointers keep the program and its channel alive meanwhile.
    std::lock_guard lk(t->mu);
    p = t->p;
    done = t->done;
    ag = t->ag;
  }
  // Stopping a tab without a program succeeds; the missing list, as opposed to an empty one, tells
  // the caller that nothing ran.
  if (!p) return {std::nullopt, {}};
  // Listed before the stop, because once the program has ended its children can no longer be found
  // under its pid.
  std::vector<std::string> kids = xdChildren(p->Pid());
  // A stand-alone record that knows just the provider is enough for xdStop; it is not stored in
  // the tab.
  if (!ag) ag = newXDAgent(t->Provider, "", "", "");
  bool stopped = xdStop(
      *ag, [&](std::string_view b) { (void)p->Write(b); },
      [&](std::chrono::milliseconds wait) {
        // With no channel there is nothing to wait for, so the program counts as ended. Otherwise
        // the end is signalled by closing the channel, which is why the result of recvFor is
        // dropped and closed() decides.
        if (!done) return true;
        (void)done->recvFor(wait);
        return done->closed();
      },
      [&] { (void)p->Close(); });
  // The children go back on failure as well, next to the error.
  if (!stopped) return {std::move(kids), base::newError("the session did not stop")};
  return {std::move(kids), {}};
}

// ---- starting

base::Result<std::shared_ptr<deskTab>> xdSocket::xdStart(const std::string& provider, const std::string& sid,
                                                         const std::string& cwd, const std::string& cfg,
                                                         const std::string& model, const std::string& mode, bool top,
                                                         bool remote, const std::string& title) {
  const vxm::provider* row = providerByID(provider);
  if (!row) return std::unexpected(base::errorf("unknown provider {}", base::quote(provider)));
  const std::string name = row->Name;
  bool here = !findExe(row->Cmd).empty();
  // WSL is searched only when the program is not found on the host itself.
  bool inWSL = !here && wslFind(row->Cmd).found();
  if (!here && !inWSL) return std::unexpected(base::errorf("{} is not installed on this device", name));
  std::string folder = cwd.empty() ? h.home : cwd;
  // A folder inside WSL such as "/home/me/src" cannot be checked with the host's file system, so
  // with a WSL program any path starting with "/" is let through here.
  if (!isFolder(folder) && !(inWSL && base::hasPrefix(folder, "/")))
    return std::unexpected(base::errorf("no such folder on this device: {}", folder));

  std::string shown;
  // A resumed session gets its name from what is stored about it, with the given title as one
  // input. A new one takes the given title if it is a real one, else the provider's name.
  if (!sid.empty()) {
    std::vector<std::string> roots = provider == "claude" ? xdClaudeRoots(cfg) : std::vector<std::string>{};
    shown = sessionReadableName(h.stateDir, provider, sid, folder, roots, title);
  } else if (realSessionTitle(title, provider)) {
    shown = cleanTitle(title);
  } else {
    shown = name;
  }
  if (mode == "login") shown = "Sign in: " + name;

  auto t = h.newTab("agent", provider, shown, sid, folder);
  auto ag = newXDAgent(provider, sid, folder, cfg);
  ag->Model = model;
  ag->Mode = mode;
  {
    // Model, mode and cfg are kept in the tab as well as in the agent record, because xdTab
    // rebuilds a missing record from the tab's copies.
    std::lock_guard lk(t->mu);
    t->Cfg = cfg;
    t->Model = model;
    t->Mode = mode;
    t->Remote = remote;
    t->ag = ag;
  }
  // The record is set, stored in the tab and wired before the program starts, so that it is in
  // place for the program's first output.
  h.wireAgent(t, ag);
  h.startAgentTab(t, *row);

  // The outcome of startAgentTab is read back from the tab: a program in p means it runs, Mirror
  // means the session is live in another terminal, and Why holds the reason for a failure.
  bool running;
  std::string where, why;
  bool mirror;
  {
    std::lock_guard lk(t->mu);
    running = t->p != nullptr;
    mirror = t->Mirror;
    where = t->Where;
    why = t->Why;
  }
  if (running) {
    h.sendTab(t, !top);
    return t;
  }
  // A mirrored session is an error to the caller, although the tab stays open as a read-only view.
  if (mirror) {
    std::string text =
        "it already runs in another terminal; Vexmoor shows it live, read only, and its Take over "
        "continues it here";
    if (!where.empty()) text += " (" + where + ")";
    return std::unexpected(base::newError(text));
  }
  if (!why.empty()) return std::unexpected(base::errorf("could not start {}: {}", name, why));
  return std::unexpected(base::errorf("could not start {}", name));
}

std::optional<std::string> xdSocket::sessionByRef(const std::string& ref) {
  // Split at the first colon: "claude:abc" gives provider "claude" and session "abc", and later
  // colons stay in the session part. A reference without a provider names no session.
  size_t colon = ref.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string provider = ref.substr(0, colon), sid = ref.substr(colon + 1);
  for (auto& t : h.tabList()) {
    std::lock_guard lk(t->mu);
    if (t->Provider == provider && t->Sid == sid) return t->Title;
  }
  return std::nullopt;
}

namespace {

// An agent's own words in the question: escaped, so no control reaches the sheet, and cut to
// 200 characters, so a long one cannot push the question's meaning out of sight.
std::string askShown(std::string_view s, bool quoted) {
  constexpr size_t kShown = 200;
  std::string cut;
  size_t chars = 0;
  while (!s.empty() && chars < kShown) {
    // Counted in characters, not bytes, so the cut cannot fall inside a multi-byte character.
    size_t n = base::decodeRune(s).second;
    // A step of zero bytes would never shorten s and the loop would not end.
    if (n == 0) break;
    cut.append(s.substr(0, n));
    s.remove_prefix(n);
    chars++;
  }
  // The ellipsis marks a real cut only: 200 characters stay as they are, 201 become 200 and the
  // ellipsis.
  if (!s.empty()) cut += "\u2026";
  std::string q = base::quote(cut);
  // The unquoted form is still escaped; just the first and last character, the quotes that quote()
  // put there, are taken off.
  return quoted ? q : q.substr(1, q.size() - 2);
}

}  // namespace

bool xdSocket::approveMode(const xdReq& req) {
  const vxm::provider* row = providerByID(req.Provider);
  std::string name = row ? row->Name : "Claude Code";
  // The asking session is called by name only when its reference matches an open tab with a title;
  // a reference that matches nothing leaves the neutral wording.
  std::string who = "An agent";
  if (!req.Parent.empty())
    if (auto title = sessionByRef(req.Parent); title && !title->empty()) who = "The session " + askShown(*title, true);
  std::string what = std::string(base::trimSpace(req.Title));
  // The title was trimmed first, so one made of blanks counts as none and cannot show up as an
  // empty name.
  what = what.empty() ? "a new " + name + " session" : askShown(what, true);
  modeWords w = wordsOf(req.Mode);
  std::string heading = "Allow " + name + " to " + w.label + "?";
  std::string text = who + " wants to start " + what + " on this computer in " + askShown(req.Cwd, false) +
                     ", set to " + w.label + ".\n\n" + w.explain +
                     "\n\nThis is for this one session. It shows on the session while it runs. If you say no, it "
                     "starts and asks before each step.";
  return h.choose(heading, text, "Allow for this session", "Keep asking me");
}

ojson xdSocket::xdStartOp(const xdReq& req) {
  auto fail = [](const std::string& text) {
    deskSessReply r;
    r.error = text;
    return r.json();
  };
  // In this form the reply only says that a waiter was set up; the session starts later, or not at
  // all.
  if (req.After > 0) {
    if (req.Sid.empty()) return fail("--after-pid needs --resume SID");
    // The program that holds the session hands it over when it ends; the start waits for that
    // on a task of its own, whatever becomes of this connection.
    int64_t pid = req.After;
    // The request is copied into the task and self keeps the socket alive, since the connection
    // and its request are gone long before the wait ends.
    h.tasks.go([this, self = shared_from_this(), req, pid](const base::Context&) {
      // The wait ends after 24 hours at the latest, and the start is then tried even if the
      // process still lives. The end of the host's context drops it without a start.
      auto until = steady::now() + 24h;
      while (processAlive(pid) && steady::now() < until)
        if (h.ctx.waitFor(500ms)) return;
      if (h.ctx.waitFor(1s)) return;
      (void)xdStart(req.Provider, req.Sid, req.Cwd, req.Cfg, req.Model, req.Mode, false, req.Origin == "remote",
                    req.Title);
    });
    ojson j;
    j["ok"] = true;
    // Not a tab id: for process 4242 the caller gets "after:4242", which xdTab does not accept.
    j["id"] = "after:" + std::to_string(pid);
    return j;
  }

  // A copy, because a refusal clears it while req.Mode still supplies the wording for the note.
  std::string mode = req.Mode, note;
  // Only a new session leads to the question; a resumed one keeps the requested mode.
  if (req.Sid.empty() && skipsAsks(req.Provider, mode)) {
    bool neverAsk = false;
    // The standing setting replaces the question just for "bypassPermissions" and just for a
    // request from this computer. "auto", "acceptEdits" and remote requests are still put to the
    // person.
    if (mode == "bypassPermissions" && req.Origin != "remote") {
      ojson s = h.noAskNow();
      // A missing or non-boolean "on" reads as off, which leads to the question.
      neverAsk = s.is_object() && s.contains("on") && s["on"].is_boolean() && s["on"].get<bool>();
    }
    if (!neverAsk && !approveMode(req)) {
      // A no is not a failure: the session starts with an empty mode and the reply carries the
      // note.
      note = std::string("The person kept asking before each step: started in the default permission mode, not ") +
             wordsOf(mode).label + ".";
      mode.clear();
    }
  }
  auto t =
      xdStart(req.Provider, req.Sid, req.Cwd, req.Cfg, req.Model, mode, req.Top, req.Origin == "remote", req.Title);
  if (!t) return fail(t.error().text());
  if (!note.empty()) {
    // Under Agents never ask a session without a mode of its own skips every prompt: the note
    // says what the tab runs with.
    std::string really;
    {
      std::lock_guard lk((*t)->mu);
      // Example: "auto" was refused, so Mode is empty; with NoAsk set the result is
      // "bypassPermissions", and both the note and the reply's mode say so. Without NoAsk it stays
      // empty and the first note stands.
      really = (*t)->Mode.empty() && (*t)->NoAsk ? "bypassPermissions" : (*t)->Mode;
    }
    if (!really.empty() && really != "default") {
      note = std::string("The person did not allow ") + wordsOf(req.Mode).label + ": started with " +
             wordsOf(really).label + ", as Agents never ask starts every session.";
      mode = really;
    }
  }
  if (!req.Top && validRef(req.Parent)) {
    bool changed = false;
    {
      std::lock_guard lk((*t)->mu);
      // A session that names itself as its parent is left as it is.
      if (req.Parent != sessKey((*t)->Provider, (*t)->Sid)) {
        (*t)->Parent = req.Parent;
        changed = true;
      }
    }
    // The flag carries the result out of the block, so the host calls run without the tab's lock.
    if (changed) {
      h.tabParent(*t);
      h.saveTabs();
    }
  }
  // xdStarted builds the reply; mode and note are added afterwards because only this method knows
  // how the question ended.
  deskSessReply r = xdStarted(*t, req);
  r.mode = mode;
  r.note = note;
  return r.json();
}

deskSessReply xdSocket::xdStarted(const std::shared_ptr<deskTab>& t, const xdReq& req) {
  deskSessReply r;
  r.ok = true;
  std::string provider, sid;
  {
    std::lock_guard lk(t->mu);
    // The form xdTab reads back: tab 7 is "t7".
    r.id = "t" + std::to_string(t->ID);
    provider = t->Provider;
    sid = t->Sid;
  }
  r.sid = sid;
  if (!req.Title.empty()) {
    {
      std::lock_guard lk(t->mu);
      t->Title = req.Title;
    }
    // A new session may have no id yet. Then the title lives in the tab alone, and the reply still
    // says titled.
    if (!sid.empty()) {
      nlohmann::json m = prefMsg(provider, sid);
      m["name"] = req.Title;
      h.sessOp("h.sess.rename", m);
    }
    h.sendTab(t);
    h.saveTabs();
    r.titled = true;
  }
  if (req.Top && !sid.empty()) (void)markTop(h.stateDir, sessKey(provider, sid), req.Parent);
  // Pinning needs a session id, so without one the request is skipped and "pinned" is missing from
  // the reply.
  if (req.Pin && !sid.empty()) {
    nlohmann::json m = prefMsg(provider, sid);
    m["on"] = true;
    h.sessOp("h.sess.pin", m);
    r.pinned = true;
  }
  // The typing runs on its own task and can take minutes. "prompted" therefore means that it was
  // begun, not that the prompt went in.
  if (!base::trimSpace(req.Prompt).empty()) {
    h.tasks.go(
        [this, self = shared_from_this(), t, prompt = req.Prompt](const base::Context&) { xdFirstPrompt(t, prompt); });
    r.prompted = true;
  }
  return r;
}

bool xdSocket::xdTurnTaken(const std::shared_ptr<deskTab>& t, const xdAgentInfo& before,
                           std::chrono::milliseconds wait) {
  std::shared_ptr<xdAgent> ag;
  {
    std::lock_guard lk(t->mu);
    ag = t->ag;
  }
  if (!ag) return false;
  auto end = steady::now() + wait;
  while (steady::now() < end) {
    xdAgentInfo now = ag->Info(xdClock::now());
    bool still = now.State == "idle" || now.State == "starting" || now.State == "setup";
    // A changed time or token count also counts as a turn, which catches one that began and ended
    // between two looks 50 ms apart.
    if (!still || now.Ms != before.Ms || now.Tokens != before.Tokens) return true;
    if (h.ctx.waitFor(50ms)) return false;
  }
  return false;
}

void xdSocket::xdFirstPrompt(const std::shared_ptr<deskTab>& t, const std::string& prompt) {
  auto deadline = steady::now() + 120s;
  int typed = 0;
  for (;;) {
    // Read anew each round, as the tab's program can end or be replaced between attempts.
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
      h.errorf("{} ended before its first prompt", title);
      return;
    }
    // Taken before typing; a later snapshot could already contain the new turn, and xdTurnTaken
    // would see no change.
    xdAgentInfo before = ag->Info(xdClock::now());
    deskTabW w(t, p);
    base::Error err = xdInput(*ag, w, "send", prompt);
    if (!err) {
      typed++;
      // Only claude is checked for a turn. If none starts, the prompt is typed again about 17
      // seconds later (15 of watching, 2 of pause), and the third typing is accepted unchecked.
      if (typed >= 3 || provider != "claude") return;
      if (xdTurnTaken(t, before, 15s)) return;
      err = base::newError("typed, but no turn started (the CLI was still drawing?)");
    }
    // Tested after an attempt, so the prompt is tried at least once.
    if (steady::now() >= deadline) {
      h.errorf("{}: the first prompt did not go in: {}", title, err.text());
      return;
    }
    if (h.ctx.waitFor(2s)) return;
  }
}

// ---- names, pins and the top level

base::Error xdSocket::xdSessOp(const xdReq& req) {
  if (req.Op == "name" || req.Op == "pin") {
    // Names and pins belong to the session, not to a tab, so they work without an open tab.
    if (!validSess(req.Provider, req.Sid)) return base::newError("no such session");
    nlohmann::json m = prefMsg(req.Provider, req.Sid);
    if (req.Op == "pin") {
      m["on"] = req.Pin;
      h.sessOp("h.sess.pin", m);
      return {};
    }
    m["name"] = req.Title;
    h.sessOp("h.sess.rename", m);
    // An empty name still goes to the rename above, but an open tab keeps the title it shows.
    if (req.Title.empty()) return {};
    if (auto t = h.tabFor(req.Provider, req.Sid)) {
      {
        std::lock_guard lk(t->mu);
        t->Title = req.Title;
      }
      h.sendTab(t);
    }
    return {};
  }
  if (req.Op == "promote") {
    auto t = xdTab(req.ID);
    if (!t) return base::errorf("no session {} on this device", base::quote(req.ID));
    std::string key;
    {
      std::lock_guard lk(t->mu);
      t->Parent.clear();
      // A session without an id has no stored mark to set; clearing the tab's parent is then the
      // whole change.
      if (!t->Sid.empty()) key = sessKey(t->Provider, t->Sid);
    }
    base::Error err;
    // The error is held until the end, so the tab and the session list are refreshed even if the
    // mark could not be written.
    if (!key.empty()) err = markTop(h.stateDir, key, "");
    h.saveTabs();
    h.sendTab(t);
    h.sendSessions(h.sessionsWithTabs(), 0, true);
    return err;
  }
  return base::errorf("unknown op {}", base::quote(req.Op));
}

// ---- a Claude tab's sign-in

ojson xdSocket::xdAccount(const xdReq& req) {
  auto fail = [](const std::string& text) {
    ojson j;
    j["ok"] = false;
    j["error"] = text;
    return j;
  };
  auto t = xdTab(req.ID);
  bool claude = false;
  // A missing tab and a tab of another provider leave the flag false and get the same error.
  if (t) {
    std::lock_guard lk(t->mu);
    claude = t->Provider == "claude";
  }
  if (!claude) return fail(fmt::format("no Claude session {} on this device", base::quote(req.ID)));
  // Without a target the request only reads. With one, the switch comes first, so the fields below
  // describe the tab after it.
  if (!req.To.empty())
    if (base::Error err = h.acctSwitch(t, req.To)) return fail(err.text());
  ojson j;
  j["ok"] = true;
  {
    std::lock_guard lk(t->mu);
    j["account"] = t->Account;
    j["note"] = t->AcctNote;
  }
  j["accounts"] = h.acctViews(t);
  return j;
}

}  // namespace vxm
