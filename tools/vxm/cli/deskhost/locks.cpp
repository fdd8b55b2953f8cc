// A conversation another program holds: who holds it, taking it over, and reading it.
#include <algorithm>

#include <fmt/format.h>

#include "agents/live.h"
#include "agents/providers.h"
#include "agents/record.h"
#include "agents/sessfile.h"
#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "plat/procinfo.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

// What findLockHolder learned at one moment. It can be out of date by the time the person has
// answered a dialog, so takeOverLock checks the process again before it signals.
struct lockHolder {
  int pid = 0;
  std::string where;
  bool server = false;
  claudeProc proc;   ///< a Claude Code holder
  std::string lock;  ///< a Codex holder: the lock file it has open
};

// Only what the app shows goes out; proc and lock stay in the host for the takeover.
ojson holderJSON(const lockHolder& h) {
  ojson j;
  j["pid"] = h.pid;
  j["where"] = h.where;
  j["server"] = h.server;
  return j;
}

// The file a Codex process keeps open while it writes the conversation; empty for no session
// or a session id that would lead out of the folder.
std::string codexLockPath(const std::string& cfg, const std::string& sid) {
  if (sid.empty() || sid.find_first_of("/\\") != std::string::npos) return "";
  return xdProviderRoot("codex", cfg) + "/thread-writer-locks/" + sid + ".lock";
}

// One column of the process table for one process; empty when ps cannot say.
std::string psField(int pid, const std::string& field) {
  // The "=" after the column name gives it an empty header, so ps prints the value alone.
  shortRun r = runShort("/bin/ps", {"-o", field + "=", "-p", std::to_string(pid)}, 3s);
  return r.code == 0 ? std::string(base::trimSpace(r.output)) : "";
}

// The process that has the conversation open and is not the tab's own program: for Claude the
// live Claude Code of the session, for Codex a process holding the conversation's lock file.
std::optional<lockHolder> findLockHolder(const std::string& provider, const std::string& cfg, const std::string& sid,
                                         int tabPid) {
  if (provider == "codex") {
    std::string lock = codexLockPath(cfg, sid);
    if (lock.empty()) return std::nullopt;
    for (int pid : plat::procsHolding(lock)) {
      // Processes under the tab's own program do not count as another holder. A tabPid of 0 means
      // the tab runs nothing, so then every holder counts.
      if (tabPid > 0 && pidDescends(pid, tabPid)) continue;
      // Codex's background server holds the conversations of every client it serves.
      auto argv = plat::procArgv(pid);
      bool server = std::find(argv.begin(), argv.end(), "app-server") != argv.end();
      return lockHolder{.pid = pid, .where = "another terminal on this computer", .server = server, .lock = lock};
    }
    return std::nullopt;
  }
  if (provider != "claude") return std::nullopt;
  // The function given here marks the tab's own Claude Code. It leaves out processes in a WSL
  // distro, because their pids are numbered separately and could match one here by chance.
  auto p = claudeLiveFor(
      sid, [&](const claudeProc& q) { return q.Distro.empty() && tabPid > 0 && pidDescends(q.Pid, tabPid); });
  if (!p) return std::nullopt;
  std::string where = p->Distro.empty() ? "another terminal on this computer"
                                        : "another terminal (WSL " + p->Distro + ") on this computer";
  return lockHolder{.pid = static_cast<int>(p->Pid), .where = where, .server = false, .proc = *p};
}

// Ends the Codex process that holds the lock. The pidfd pins the process, so what is checked
// (still holding the lock, still Codex) is what gets the signal; it is asked to end first, so
// it can save, and made to only when it does not.
base::Error takeOverLock(const std::string& lock, const lockHolder& h) {
  // The process is opened before it is checked; the other way round, its pid could pass to a new
  // process between the check and the signal. If it cannot be opened, it is taken as already gone,
  // and that counts as success.
  plat::Fd fd = plat::pidfdOpen(h.pid);
  if (!fd.valid()) return {};
  auto holders = plat::procsHolding(lock);
  // It let go of the lock by itself, perhaps while the dialog was open, so there is nothing left
  // to end.
  if (std::find(holders.begin(), holders.end(), h.pid) == holders.end()) return {};
  // psField gives an empty text when ps fails, which also ends up here: a process that cannot be
  // identified gets no signal.
  if (base::lower(psField(h.pid, "comm")).find("codex") == std::string::npos)
    return base::newError("the process that has it open is not Codex any more; try again");
  (void)plat::pidfdSignal(fd.get(), plat::sigTerm);
  if (!plat::pidfdWait(fd.get(), 3000)) {
    (void)plat::pidfdSignal(fd.get(), plat::sigKill);
    (void)plat::pidfdWait(fd.get(), 100);
  }
  return {};
}

}  // namespace

namespace {

struct lockFacts {
  std::string provider, sid, cfg;
  int pid = 0;
};

// Copies what the search needs under the tab's lock, so the slow walk over processes runs without
// it. pid stays 0 when the tab has no program.
lockFacts factsOf(deskTab& t) {
  std::lock_guard lk(t.mu);
  lockFacts f{.provider = t.Provider, .sid = t.Sid};
  if (t.ag) f.cfg = t.ag->Cfg;
  if (t.p) f.pid = t.p->Pid();
  return f;
}

}  // namespace

void deskHost::lockAsk(int id) {
  auto t = tab(id);
  if (!t) return;
  lockFacts f = factsOf(*t);
  ojson m;
  m["t"] = "h.tab.lock";
  m["tab"] = id;
  // A reply without "holder" tells the app that the conversation is free.
  if (auto h = findLockHolder(f.provider, f.cfg, f.sid, f.pid)) m["holder"] = holderJSON(*h);
  send(std::move(m));
}

// Ends the other holder after asking, then continues in this tab. A no or a failed stop sends the
// holder again and leaves the tab as it was; with no holder found it goes straight on to "done".
void deskHost::lockTakeOver(int id) {
  auto t = tab(id);
  if (!t) return;
  lockFacts f = factsOf(*t);
  bool running, readOnly;
  auto held = [&](const lockHolder& h) {
    ojson m;
    m["t"] = "h.tab.lock";
    m["tab"] = id;
    m["holder"] = holderJSON(h);
    send(std::move(m));
  };
  // h stays in scope for the else branch, which therefore handles a Codex holder, the only other
  // kind findLockHolder returns.
  if (auto h = findLockHolder(f.provider, f.cfg, f.sid, f.pid); h && f.provider == "claude") {
    std::string text = fmt::format(
        "Vexmoor asks Claude Code in {} (process {}) to stop. It saves what it has written first, then this "
        "conversation continues here.\n\nThat terminal's Claude Code ends; the terminal itself stays open.",
        h->where, h->pid);
    if (!choose("Take over this conversation", text, "", "")) return held(*h);
    if (!claudeStop(h->proc)) {
      errorf("Claude Code in {} did not stop. Stop it there, then press Open it again.", h->where);
      return held(*h);
    }
  } else if (h) {
    std::string text = fmt::format(
        "Vexmoor asks {} (process {}) to stop. It saves what it has written first, then this conversation opens here.",
        h->where, h->pid);
    if (h->server)
      text +=
          "\n\nThat background server also serves your other Codex conversations open there; they reconnect when "
          "you next use them.";
    if (!choose("Take over this conversation", text, "", "")) return held(*h);
    if (base::Error err = takeOverLock(h->lock, *h)) {
      sendError(err.text());
      return held(*h);
    }
  }
  {
    std::lock_guard lk(t->mu);
    t->Mirror = false;
    running = t->p != nullptr;
    readOnly = t->ReadOnly;
  }
  t->mirrorGen.fetch_add(1);
  ojson m;
  m["t"] = "h.tab.lock";
  m["tab"] = id;
  m["done"] = true;
  send(std::move(m));
  // A running program of a provider other than Claude is kept and gets the key "r" typed into it.
  // Claude tabs, read-only tabs and tabs without a program are reopened instead.
  if (f.provider != "claude" && running && !readOnly) {
    std::shared_ptr<ptyProc> p;
    {
      std::lock_guard lk(t->mu);
      // Fetched again because the program may have ended since `running` was read. The shared
      // pointer keeps it alive while Write runs outside the lock.
      p = t->p;
    }
    if (p) (void)p->Write("r");
    return;
  }
  reopen(id);
}

// Turns the tab into a still view of the transcript. The text is read before anything is changed,
// so a conversation that cannot be read leaves the tab and its program untouched.
void deskHost::lockReadOnly(int id) {
  auto t = tab(id);
  if (!t) return;
  std::string provider, sid, path;
  std::shared_ptr<xdAgent> ag;
  {
    std::lock_guard lk(t->mu);
    if (t->Kind != "agent") return;
    provider = t->Provider;
    sid = t->Sid;
    ag = t->ag;
  }
  if (ag) path = ag->transcriptPath();
  // The agent's own path comes first; the sessions folder is searched when there is no agent or it
  // knows no path.
  if (path.empty()) path = sessionFileOf(home, provider, sid);
  std::string text = path.empty() ? "" : transcriptText(provider, path);
  if (text.empty()) {
    sendError("Could not read this conversation here");
    return;
  }
  std::shared_ptr<ptyProc> p;
  {
    std::lock_guard lk(t->mu);
    // Set before the program is closed, so code that sees it end already finds the tab read-only.
    t->ReadOnly = true;
    p = t->p;
  }
  if (p) {
    (void)p->Close();
    // Waits up to 3 seconds for t->p to be cleared, looking every 20 ms, so the program's last
    // output does not land in the transcript. The lock is let go between looks, as clearing t->p
    // needs it. After the time is up it goes on anyway.
    auto end = std::chrono::steady_clock::now() + 3s;
    for (;;) {
      {
        std::lock_guard lk(t->mu);
        if (!t->p) break;
      }
      if (std::chrono::steady_clock::now() >= end || ctx.waitFor(20ms)) break;
    }
  }
  // Resets the text style, clears the screen and the scrollback and moves the cursor home, so
  // nothing of the old program stays above the transcript.
  std::string bytes = "\x1b[0m\x1b[2J\x1b[3J\x1b[H" + text;
  {
    // Both locks are needed, gridMu first and then mu. Code that took them the other way round
    // could deadlock with this.
    std::lock_guard g(t->gridMu);
    std::lock_guard lk(t->mu);
    // The ring starts anew with the same bytes the grid and the app get, so a later replay shows
    // the transcript and not the program's old output.
    t->ring = replayRing{};
    t->ring.append(bytes);
    t->modes = termModes{};
    t->screenUp(true);
    if (t->grid) t->grid->write(bytes);
  }
  ojson m;
  m["t"] = "h.tab.out";
  m["tab"] = id;
  m["b64"] = base::encodeBase64(bytes);
  send(std::move(m));
  sendTab(t);
  saveTabs();
}

namespace {

// A turn's text as the screen gets it: control bytes other than line ends and tabs shown in
// caret form, so the transcript's own escapes never reach the terminal.
std::string screenSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because bytes of UTF-8 text from 0x80 up may be negative as char and would count
    // as control bytes.
    unsigned char u = static_cast<unsigned char>(ch);
    if ((u < 0x20 && ch != '\n' && ch != '\r' && ch != '\t') || u == 0x7f) {
      out.push_back('^');
      // Adding 0x40 gives the caret letter: escape, 0x1b, becomes 0x5b, shown as ^[. Delete, 0x7f,
      // is shown as ^?.
      out.push_back(u == 0x7f ? '?' : static_cast<char>(u + 0x40));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string textParts(const nlohmann::json& content, std::initializer_list<const char*> types) {
  std::string out;
  bool any = false;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto ty = part.find("type");
    auto tx = part.find("text");
    if (ty == part.end() || !ty->is_string() || tx == part.end() || !tx->is_string()) continue;
    bool wanted = false;
    for (const char* w : types) wanted = wanted || ty->get<std::string>() == w;
    if (!wanted) continue;
    std::string t = tx->get<std::string>();
    // A part that opens with "<" is left out whole while its neighbours stay: "a", "<x>", "b"
    // gives a and b on two lines.
    if (base::hasPrefix(base::trimSpace(t), "<")) continue;
    out += (any ? "\n" : "") + t;
    any = true;
  }
  return out;
}

}  // namespace

// Renders the user's and the assistant's turns as terminal text, one JSON record per line of the
// file. An unreadable file, another provider or a file without such turns gives an empty text,
// which lockReadOnly reports as a failure.
std::string transcriptText(const std::string& provider, const std::string& path) {
  auto body = base::readRegularFile(path, 256u << 20);
  if (!body) return "";
  std::string out;
  size_t start = 0;
  const std::string& all = *body;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    // A last line without a line end is still read; start then passes the size and the loop stops.
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    start = end + 1;
    // A line over 32 MiB ends the reading, and the turns gathered so far are kept.
    if (line.size() > (32u << 20)) break;
    auto j = base::jsonParse(line);
    // A line that does not parse, such as one still being written, is skipped alone.
    if (!j || !j->is_object()) continue;
    std::string head, text;
    if (provider == "codex") {
      // The default is a JSON value and not a string, so a "type" of another kind just compares
      // unequal; with a string default the library would throw.
      if (j->value("type", nlohmann::json()) != "response_item") continue;
      auto pl = j->find("payload");
      if (pl == j->end() || !pl->is_object() || pl->value("type", nlohmann::json()) != "message") continue;
      auto role = pl->value("role", nlohmann::json());
      if (role == "user") head = "You";
      else if (role == "assistant") head = "Codex";
      else continue;
      auto content = pl->find("content");
      if (content == pl->end() || !content->is_array()) continue;
      text = textParts(*content, {"input_text", "output_text"});
    } else if (provider == "claude") {
      auto ty = j->value("type", nlohmann::json());
      if (ty == "user") head = "You";
      else if (ty == "assistant") head = "Claude";
      else continue;
      if (j->value("isMeta", nlohmann::json()) == true) continue;
      auto msg = j->find("message");
      if (msg == j->end() || !msg->is_object()) continue;
      auto content = msg->find("content");
      if (content == msg->end()) continue;
      if (content->is_string()) text = content->get<std::string>();
      else if (content->is_array()) text = textParts(*content, {"text"});
      else continue;
      // This matters for content given as one string; textParts has already dropped such parts
      // from an array.
      if (base::hasPrefix(base::trimSpace(text), "<")) continue;
    } else {
      return "";
    }
    std::string trimmed(base::trimSpace(text));
    if (trimmed.empty()) continue;
    std::string lf;
    for (size_t i = 0; i < trimmed.size(); i++) {
      // Line ends are first brought to "\n", so the step below cannot turn "\r\n" into "\r\r\n". A
      // lone "\r" stays.
      if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
      lf.push_back(trimmed[i]);
    }
    std::string crlf;
    // Runs before the bold codes are added, so those stay real escapes. Each "\n" then becomes
    // "\r\n", because a terminal moves only down on a bare line feed.
    for (char ch : screenSafe(lf)) {
      if (ch == '\n') crlf += "\r\n";
      else crlf.push_back(ch);
    }
    out += "\x1b[1m" + head + "\x1b[0m\r\n" + crlf + "\r\n\r\n";
  }
  return out;
}

}  // namespace vxm
