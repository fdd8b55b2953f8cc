// Agent tabs: a request of the app turned into a tab, and the start (or restart) of its agent
// program with its agent record, command line and environment on a pseudo terminal.
#include <algorithm>
#include <filesystem>

#include "agents/live.h"
#include "agents/claudeaccts.h"
#include "agents/claudecopy.h"
#include "agents/claudestate.h"
#include "agents/providers.h"
#include "agents/screens.h"
#include "agents/sessions.h"
#include "agents/transcript.h"
#include "agents/wsl.h"
#include "base/text.h"
#include "core/procs.h"
#include "agents/accounts.h"
#include "deskhost/host.h"
#include "deskhost/links.h"
#include "deskhost/noask.h"
#include "hosttools/hosttools.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "sessions/facts.h"

namespace vxm {

namespace {

using steady = std::chrono::steady_clock;

bool isFolder(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

// The account folder a Claude transcript lies in: ROOT/projects/KEY/ID.jsonl.
std::string claudeRootOf(const std::string& transcript) {
  return std::filesystem::path(transcript).parent_path().parent_path().parent_path().string();
}

// Where a conversation lives: this computer's sign-ins first, then inside WSL.
sessionPlace locate(const std::string& provider, const std::string& sid, const std::string& cwd,
                    const std::string& cfg) {
  sessionPlace l;
  if (provider != "claude" && provider != "codex") return l;
  // The default sign-in's own copy names where the conversation lives; which copy is newest
  // is for the bring at the start to settle.
  if (provider == "claude" && cfg.empty()) {
    std::string def = othersHome() + "/.claude";
    if (auto copies = claudeCopies(sid, {def}); !copies.empty()) {
      l.found = true;
      l.transcript = copies.front().Path;
      return l;
    }
  }
  // Only this computer's folders here: a copy inside WSL runs there, never as a tab of this one.
  if (provider == "claude") {
    std::vector<std::string> roots = xdClaudeRoots(xdProviderRoot(provider, cfg));
    // The person's sign-ins, wherever their folder is kept.
    for (const auto& a : claudeAccounts())
      if (!a.Dir.empty() && std::find(roots.begin(), roots.end(), a.Dir) == roots.end()) roots.push_back(a.Dir);
    l.transcript = xdClaudeNewest(sid, cwd, roots);
  } else {
    l.transcript = newXDAgent(provider, sid, cwd, cfg)->transcriptPath();
  }
  l.found = !l.transcript.empty();
  // The default sign-in keeps its conversations in ~/.claude and is named by no folder.
  if (l.found && provider == "claude") {
    l.cfg = claudeRootOf(l.transcript);
    if (samePath(l.cfg, othersHome() + "/.claude")) l.cfg.clear();
  }
  if (l.found) return l;
  return wslLocateSession(provider, sid);
}

// A Claude config folder inside WSL. Every folder here begins with "/" as well, so a folder
// counts as one of a distribution when the tab runs in one, or, before that is decided, when
// it is no folder of this computer.
bool wslConfigFolder(const std::string& cfg, const std::string& place) {
  if (!base::hasPrefix(cfg, "/")) return false;
  if (!place.empty()) return place != "here";
  return !isFolder(cfg);
}

}  // namespace

std::string locateTranscript(const std::string& provider, const std::string& sid, const std::string& cwd,
                             const std::string& cfg) {
  sessionPlace at = locate(provider, sid, cwd, cfg);
  return at.found ? at.transcript : "";
}

std::vector<std::string> agentEnvFor(const std::string& provider, const std::vector<std::string>& env) {
  static const std::vector<std::string> foreign = {"ANTHROPIC_", "CLAUDE_", "OPENAI_", "CODEX_",   "XAI_", "GROK_",
                                                   "GEMINI_",    "GOOGLE_", "AGY_",    "VEXMOOR_", "VXM_"};
  std::vector<std::string> own;
  if (provider == "claude") own = {"ANTHROPIC_", "CLAUDE_"};
  else if (provider == "codex") own = {"OPENAI_", "CODEX_"};
  else if (provider == "grok") own = {"XAI_", "GROK_"};
  else if (provider == "agy") own = {"GEMINI_", "GOOGLE_", "AGY_"};
  else if (provider == "gemini") own = {"GEMINI_", "GOOGLE_"};
  auto startsAny = [](const std::string& name, const std::vector<std::string>& prefixes) {
    for (const auto& p : prefixes)
      if (base::hasPrefix(name, p)) return true;
    return false;
  };
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    for (char& ch : name)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (startsAny(name, foreign) && !startsAny(name, own)) continue;
    out.push_back(e);
  }
  return out;
}

std::pair<std::string, std::string> deskHost::namedTitle(const std::string& provider, const std::string& sid,
                                                         const std::string& title) {
  if (sid.empty()) return {title, ""};
  std::string key = sessKey(provider, sid);
  std::string acct = accountNow();
  sessPrefSet prefs = sessPrefsFor(stateDir, acct);
  std::string name;
  if (auto it = prefs.names.find(key); it != prefs.names.end()) name = it->second;
  if (auto synced = syncedName(stateDir, acct, key)) name = *synced;
  if (!name.empty() && name != title) return {name, title};
  return {title, ""};
}

void deskHost::openAgentBy(const std::string& provider, const std::string& sid, const std::string& cwd, bool byPerson) {
  const vxm::provider* row = providerByID(provider);
  if (!row) {
    errorf("unknown provider {}", base::quote(provider));
    return;
  }
  // The system reads a name only up to a NUL: the tab would start in another folder.
  if (!pathTextOK(cwd)) {
    errorf("{} is not a folder: a folder's name holds no NUL", base::quote(cwd));
    return;
  }
  std::string folder = cwd.empty() ? home : cwd;
  std::string title = row->Name;
  if (!sid.empty()) {
    deskUnclose(stateDir, provider, sid);
    if (auto t = tabFor(provider, sid)) {
      bool live;
      {
        std::lock_guard lk(t->mu);
        live = t->p != nullptr;
      }
      if (!live) reopen(t->ID);
      sendTab(t, true);
      return;
    }
    std::vector<otherSession> rows = listOtherSessions(100);
    const otherSession* known = nullptr;
    for (const auto& r : rows)
      if (r.Provider == provider && r.ID == sid) {
        known = &r;
        break;
      }
    if (provider == "claude" && !known && !locate(provider, sid, folder, "").found && !claudeLiveFor(sid)) {
      ojson m;
      m["t"] = "h.tab.unknown";
      m["provider"] = provider;
      m["sid"] = sid;
      m["why"] =
          "This conversation is not on this computer, so nothing was started here. Open it from its row in the list: "
          "a session on another computer shows that computer's name and opens there.";
      send(std::move(m));
      return;
    }
    if (known) {
      if (!known->Cwd.empty()) folder = known->Cwd;
      if (!known->Title.empty()) title = known->Title;
    }
  }
  auto t = newTab("agent", provider, title, sid, folder);
  auto [shown, was] = namedTitle(provider, sid, title);
  {
    std::lock_guard lk(t->mu);
    t->Title = shown;
    t->Was = was;
    t->byPerson = sid.empty() && byPerson;
  }
  startAgentTab(t, *row);
}

void deskHost::reopen(int id) {
  auto t = tab(id);
  if (!t) return;
  std::string provider;
  {
    std::lock_guard lk(t->mu);
    if (t->p || t->Kind != "agent" || t->Want == "moved") return;
    if (t->ag && t->ag->storedState() == "moved") return;
    provider = t->Provider;
  }
  if (t->reopening.exchange(true)) return;
  struct clear {
    deskTab& t;
    ~clear() { t.reopening.store(false); }
  } reset{*t};
  const vxm::provider* row = providerByID(provider);
  if (!row) return;
  {
    std::lock_guard lk(t->mu);
    t->Exit.reset();
    t->ReadOnly = false;
  }
  startAgentTab(t, *row);
}

void deskHost::wireAgent(const std::shared_ptr<deskTab>& t, const std::shared_ptr<xdAgent>& ag) {
  std::weak_ptr<deskTab> weak = t;
  ag->screen = [weak]() -> std::string {
    auto t = weak.lock();
    if (!t) return "";
    std::lock_guard lk(t->mu);
    return xdReplayTail(t->ring.view(), 8192);
  };
  ag->live = [weak]() -> xdLines {
    auto t = weak.lock();
    if (!t) return {{}, -1};
    std::lock_guard g(t->gridMu);
    t->screenUp(false);
    return xdLiveLines(t->grid.get());
  };
  std::weak_ptr<xdAgent> weakAg = ag;
  ag->onNotify = [this, weak, weakAg](const std::string& kind, const std::string& text) {
    auto t = weak.lock();
    auto a = weakAg.lock();
    if (!t || !a || !xdPush) return;
    ojson n;
    n["key"] = "t" + std::to_string(t->ID);
    n["sid"] = a->Sid;
    {
      std::lock_guard lk(t->mu);
      n["title"] = t->Title;
    }
    n["kind"] = kind;
    n["text"] = text;
    n["provider"] = a->Provider;
    n["cwd"] = a->Cwd;
    xdPush(n);
  };
}

void deskHost::startAgentTab(const std::shared_ptr<deskTab>& t, const vxm::provider& row) {
  const auto began = steady::now();
  const std::string provider = row.ID;
  const std::string name = row.Name;
  // Taken before the tab's lock: the socket's path and the account's client live under the
  // host's. Git's settings only count on the host's own GIT_CONFIG_COUNT, which the rest of
  // the environment leaves alone.
  const std::string sock = xdSockNow();
  const std::vector<std::string> baseEnv = tabGitEnv(agentEnvFor(provider, procEnv(accountEnv(row))));
  // Until the program runs nothing else writes these fields; the lock keeps the row readers
  // (the tick, "h.hello") seeing whole values.
  std::unique_lock lk(t->mu);
  t->Why.clear();
  t->Mirror = false;
  t->mirrorGen.fetch_add(1);
  auto stop = [&](bool missing = false) {
    t->State = "exited";
    lk.unlock();
    if (missing) {
      ojson m;
      m["t"] = "h.tab";
      m["tab"] = t->row();
      m["missing"] = true;
      send(std::move(m));
    } else {
      sendTab(t);
    }
    saveTabs();
  };

  // Where the conversation is.
  sessionPlace at;
  if (t->Kind == "agent" && !t->Sid.empty()) {
    bool inWSL = provider == "claude" && wslConfigFolder(t->Cfg, t->Place);
    at = locate(provider, t->Sid, t->Cwd, inWSL ? "" : t->Cfg);
    if (inWSL)
      if (sessionPlace w = wslLocate(t->Sid, t->Cfg); w.found) at = w;
    if (at.found) {
      t->Place = at.distro.empty() ? "here" : at.distro;
      if (!at.cwd.empty()) t->Cwd = at.cwd;
    }
  }
  // A conversation that another terminal runs now is shown there, never started a second time.
  if (provider == "claude" && t->Kind == "agent" && !t->Sid.empty()) {
    std::string sid = t->Sid;
    lk.unlock();
    auto live = claudeLiveFor(sid);
    lk.lock();
    if (live && !at.transcript.empty()) {
      lk.unlock();
      claudeMirror(t, at.transcript, *live);
      return;
    }
    if (live) {
      std::string term = live->Distro.empty() ? "another terminal on this computer"
                                              : "another terminal (WSL " + live->Distro + ") on this computer";
      t->Where = live->Distro.empty() ? "" : "WSL " + live->Distro;
      t->Why = fmt::format("It runs in {} (process {}), and Vexmoor cannot read it from here.", term, live->Pid);
      return stop();
    }
  }
  t->fresh = !at.found && provider == "claude" && !t->Sid.empty() && !t->sidUsed;

  // Folders here and inside WSL both begin with "/": a work folder that is none here but is
  // one inside a distribution that has the program is that distribution's.
  if (t->Place.empty() && !isFolder(t->Cwd))
    if (wslInstall in = wslFindWith(row.Cmd, t->Cwd); in.found()) t->Place = in.distro;

  // Which program runs it.
  std::string exe = findExe(row.Cmd);
  std::string distro;
  if (t->Place == "here") {
  } else if (!t->Place.empty()) {
    wslInstall in = wslFindIn(t->Place, row.Cmd);
    if (!in.found()) {
      t->Why = fmt::format("{} lives in WSL {} here, and that is not running or has no {}.", name, t->Place, name);
      return stop();
    }
    distro = in.distro;
  } else if (const vxm::provider* p = providerByID(std::string_view(provider))) {
    if (wslInstall in = wslPick(*p); in.found()) distro = in.distro;
  }
  if (exe.empty() && distro.empty()) return stop(true);

  std::string workdir = isFolder(t->Cwd) ? t->Cwd : home;

  // Model, mode and account folder: a restart keeps those of the run before.
  std::string model = t->ag ? t->ag->Model : t->Model;
  std::string mode = t->ag ? t->ag->Mode : t->Mode;
  std::string folder = t->ag ? t->ag->Cfg : t->Cfg;
  if (t->NoAsk && mode == "bypassPermissions") mode.clear();
  if (mode.empty() && !t->Sid.empty() && t->Mode.empty())
    if (auto saved = sessModeOf(stateDir, provider, t->Sid)) {
      mode = saved->Mode;
      t->ModeTab = saved->Tab;
    }
  // Whether this computer's sign-ins are the desk host's to choose among for this tab.
  bool own = provider == "claude" && t->Kind == "agent" && distro.empty() && deskClaudeOwnFor(t->Remote);
  if (at.found && !at.cfg.empty() && !t->acctFixed && (!own || folder.empty())) folder = at.cfg;
  t->AcctNote.clear();
  t->AcctOut.clear();
  t->SignIn = false;
  t->AcctMoved = false;

  if (own) {
    bool resuming = !t->Sid.empty() && !t->fresh;
    lk.unlock();
    // The onboarding marks below want the program's version: it is asked while the sign-ins are.
    (void)tasks.go([exe](const base::Context&) { (void)claudeVersion(exe); });
    claudeAccountChoice got = claudeAccountFor(t, exe, folder, resuming);
    lk.lock();
    if (!got.ok) {
      t->Why =
          "No Claude account on this computer is signed in. Sign in under Accounts (or run cc1 in a terminal), then "
          "Open it again.";
      t->AcctOut = folder;
      t->SignIn = true;
      return stop();
    }
    folder = got.folder;
    t->AcctNote = got.reason;
  }

  if (provider == "claude" && t->Kind == "agent" && !t->Sid.empty() && !t->fresh) {
    std::string sid = t->Sid, cwd = t->Cwd, place = distro.empty() ? t->Place : distro, title = t->Title;
    lk.unlock();
    deskBringOutcome got = deskBringNewest(stateDir, sid, cwd, folder, place, title);
    for (const auto& l : got.left) errorf("{}", l);
    if (!got.note.empty()) errorf("{}", got.note);
    lk.lock();
    if (!got.why.empty()) {
      t->Why = got.why;
      return stop();
    }
  }

  // No first-run or trust screen in a tab the person cannot answer from here; a folder the
  // person did not open is trusted only when it is safe.
  std::string label;
  if (own) {
    bool byPerson = t->byPerson;
    lk.unlock();
    // Labelled before the marks rewrite the state file, while its e-mail is still the one read.
    label = claudeAcctLabel(folder);
    (void)claudeFirstRunFor(exe, folder, workdir, byPerson || claudeTrustSafe(workdir));
    lk.lock();
  }

  t->byPerson = false;
  if (provider == "claude") {
    t->Cfg = folder;
    t->Account = label.empty() ? claudeAcctLabel(folder) : label;
  }

  // The agent record.
  auto ag = newXDAgent(provider, t->Sid, workdir, folder);
  ag->Model = model;
  ag->Mode = mode;
  ag->Place = t->Place;
  wireAgent(t, ag);
  t->ag = ag;
  t->Model = model;
  t->Mode = mode;
  if (mode.empty()) t->ModeTab = false;
  t->Allowed = 0;
  t->NoAsk = false;
  bool remote = t->Remote;
  lk.unlock();
  std::optional<noAskState> noAsk;
  if (mode.empty() && !remote && noAskProvider(provider)) noAsk = noAskDecision();
  lk.lock();
  if (noAsk && noAsk->On) {
    t->NoAsk = true;
    ag->Mode = "bypassPermissions";
  }

  // Hooks reach us only through the agent socket, so they are installed only while it is served.
  std::string hooks, hookSock;
  if (provider == "claude" && !sock.empty()) {
    auto [path, err] = xdHooksFile();
    hooks = path;
    hookSock = sock;
    if (err) {
      lk.unlock();
      errorf("could not write the hooks settings: {}", err.text());
      lk.lock();
    }
  }

  bool resuming = !t->Sid.empty() && !t->fresh;
  auto argv = ag->argv(resuming, hooks);
  if (!argv) {
    t->Why = argv.error().text();
    t->State = "exited";
    lk.unlock();
    sendTab(t);
    errorf("{}", argv.error().text());
    return;
  }
  std::vector<std::string> list = std::move(*argv);
  if (!ag->WSL.empty()) {
    std::vector<std::string> rest(list.begin() + 1, list.end());
    list = wslArgv(ag->WSL, list[0], t->Cwd, rest);
    workdir = home;
  }
  t->Sid = ag->Sid;
  t->Where = ag->WSL.empty() ? "" : "WSL " + ag->WSL;

  // The environment: ours without the other programs' variables, then what the tab adds.
  std::vector<std::string> env = baseEnv;
  // The sign-in is named only by the variable the agent record adds: the default one runs
  // with none, whatever this process has.
  if (provider == "claude")
    std::erase_if(env, [](const std::string& e) {
      return base::lower(std::string_view(e).substr(0, e.find('='))) == "claude_config_dir";
    });
  env = envSet(env, {"TERM=xterm-256color", "COLORTERM=truecolor", "TERM_PROGRAM=Vexmoor", "FORCE_HYPERLINK=1"});
  if (!t->Sid.empty()) env = envSet(env, {"VEXMOOR_PARENT_SESSION=" + provider + ":" + t->Sid});
  // Saved API keys would come next; this build keeps none, so a provider's key variables are
  // only those of the host that its own prefixes let through.
  env = envSet(env, ag->env(hookSock));
  if (t->NoAsk) {
    std::vector<std::string> add = {"VEXMOOR_NOASK=1"};
    std::string coord = noAsk ? noAsk->Coordinator : std::string();
    add.push_back("VEXMOOR_NOASK_COORD=" + (coord.empty() ? t->Parent : coord));
    if (!t->Sid.empty()) add.push_back("VEXMOOR_NOASK_SELF=" + provider + ":" + t->Sid);
    env = envSet(env, add);
  }
  if (auto kid = kidEnv("t" + std::to_string(t->ID))) env = envSet(env, *kid);
  if (plat::getEnv("VEXMOOR_DESK_PANE") != "0") {
    std::vector<std::string> add = {"VEXMOOR_DESK_TAB=" + std::to_string(t->ID)};
    std::string ps = paneSockNow();
    if (!ps.empty()) add.push_back("VEXMOOR_PANE_SOCK=" + ps);
    if (const auto& web = deskLinksNow().webPaneSock) add.push_back("VEXMOOR_WEB_PANE_SOCK=" + web());
    if (std::string rt = plat::getEnv("VEXMOOR_TERM_RUNTIME_DIR"); !rt.empty())
      add.push_back("VEXMOOR_TERM_RUNTIME_DIR=" + rt);
    if (std::string self = plat::executablePath(); !self.empty()) add.push_back("VEXMOOR_VXM=" + self);
    env = envSet(env, add);
    // The program then starts the browser tools server for this tab itself; a program the
    // WSL launcher runs could not reach this computer's sockets, and a sign-in runs no session.
    if (const auto& withTools = deskLinksNow().browserArgv; withTools && ag->WSL.empty() && ag->Mode != "login")
      list = withTools(std::move(list), provider, t->ID, ps, t->NoAsk);
  }
  int rows = t->rows, cols = t->cols;
  lk.unlock();

  auto p = ptyStart(list, workdir, env, rows, cols);
  if (!p) {
    {
      std::lock_guard g(t->mu);
      t->State = "exited";
    }
    sendTab(t);
    errorf("could not start {}: {}", name, p.error().text());
    return;
  }
  attachPty(t, *p);
  kidMint("t" + std::to_string(t->ID), (*p)->Pid());
  {
    std::lock_guard g(t->mu);
    t->Ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - began).count();
  }
  sendTab(t);
  saveTabs();
}

}  // namespace vxm
