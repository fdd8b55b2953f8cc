// What the host does with each kind of message from the app.
#include <algorithm>
#include <cctype>

#include "agents/accounts.h"
#include "agents/setup.h"
#include "agents/usage.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "deskhost/links.h"
#include "deskhost/open.h"
#include "sessions/facts.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr int clampInt(int64_t v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : static_cast<int>(v)); }

}  // namespace

void deskHost::handle(const std::string& kind, const nlohmann::json& msg) {
  if (kind == "h.dbg.app" || kind == "h.dbg.page") {
    dbgHandle(kind, msg);
    return;
  }
  if (kind.rfind("h.hx.", 0) == 0) {
    hxHandle(kind, msg);
    return;
  }
  if (kind.rfind("h.xd.", 0) == 0) {
    xdPageHandle(kind, msg);
    return;
  }
  if (kind.rfind("h.pane.", 0) == 0) {
    if (panes) panes->line(kind, msg);
    return;
  }
  // Families whose owners arrive later: ignored, as the app expects of kinds a host lacks.
  for (const char* family : {"h.dbg."})
    if (kind.rfind(family, 0) == 0) return;

  if (kind == "h.hello") {
    ojson sessions = sessionsWithTabs();
    ojson st;
    st["t"] = "h.state";
    st["os"] = "linux";
    st["device"] = plat::hostName();
    ojson rows = ojson::array();
    for (auto& t : tabList()) rows.push_back(t->row());
    st["tabs"] = std::move(rows);
    st["providers"] = providerStates(false);
    st["accounts"] = accountsView();
    st["noask"] = noAskNow();
    send(std::move(st));
    sendSessions(std::move(sessions), 0, true);
    // A newly attached app hears again how many messages wait in each tab.
    for (auto& t : tabList()) {
      {
        std::lock_guard lk(t->draft.mu);
        if (t->draft.q.empty()) continue;
        t->draft.told = -1;
      }
      draftWaiting(t);
    }
    return;
  }
  if (kind == "h.wake") {
    if (resume) resume->postWake("the app saw a wake");
    return;
  }
  if (kind == "h.lanes") {
    tasks.go([this](const base::Context&) { sendLanes(); });
    return;
  }
  if (kind == "h.resume") {
    tasks.go([this](const base::Context&) {
      std::set<std::string> sids;
      for (const auto& t : resumeTabList())
        if (t.running) sids.insert(t.sid);
      ojson m;
      m["t"] = "h.resume";
      m["resume"] = resumeSummary(stateDir, sids);
      send(std::move(m));
    });
    return;
  }
  if (kind == "h.lane.resume") {
    std::string name = msgStr(msg, "name");
    tasks.go([this, name](const base::Context&) { laneResume(name); });
    return;
  }
  if (kind == "h.tab.new" || kind == "h.tab.resume") {
    std::string provider = msgStr(msg, "provider"), cwd = msgStr(msg, "cwd");
    std::string sid = kind == "h.tab.resume" ? msgStr(msg, "sid") : "";
    bool byPerson = kind == "h.tab.new";
    tasks.go([this, provider, sid, cwd, byPerson](const base::Context&) { openAgentBy(provider, sid, cwd, byPerson); });
    return;
  }
  if (kind == "h.tab.reopen") {
    int id = static_cast<int>(msgNum(msg, "tab", 0));
    tasks.go([this, id](const base::Context&) { reopen(id); });
    return;
  }
  if (kind == "h.tab.in") {
    auto t = tab(static_cast<int>(msgNum(msg, "tab", 0)));
    if (!t) return;
    {
      std::lock_guard lk(t->mu);
      if (!t->p) return;
    }
    auto b = base::decodeBase64(msgStr(msg, "b64"));
    if (!b) return;
    t->lastIn.store(nowMs());
    xdTyped(t, nullptr);
    deskTabKeys(t, std::move(*b));
    return;
  }
  if (kind == "h.tab.size") {
    auto t = tab(static_cast<int>(msgNum(msg, "tab", 0)));
    if (!t) return;
    // Sizes far beyond any screen would only cost memory in the screen model.
    int rows = clampInt(msgNum(msg, "rows", 24), 1, 1000);
    int cols = clampInt(msgNum(msg, "cols", 80), 1, 2000);
    resize(t, rows, cols);
    return;
  }
  if (kind == "h.tab.attach") {
    auto t = tab(static_cast<int>(msgNum(msg, "tab", 0)));
    if (!t) return;
    {
      // While the tab's output runs, the screen task takes the replay between two batches and
      // queues it behind them: the app then has every line the replay holds, and none that it
      // holds comes again after it.
      std::lock_guard lk(t->mu);
      if (!t->screenDone) {
        t->replayWanted++;
        (void)t->screenq->trySend(std::string());  // a full queue: the task is busy and looks soon
        return;
      }
    }
    auto replay = [this, t](std::unique_lock<std::mutex> g) {
      auto [bytes, snap] = replayOf(*t);
      g.unlock();
      send(replayMsg(t->ID, bytes, snap));
    };
    // While the tab's screen is being resized the replay waits on a task of its own.
    std::unique_lock g(t->gridMu, std::try_to_lock);
    if (g.owns_lock()) {
      replay(std::move(g));
    } else {
      tasks.go([t, replay](const base::Context&) { replay(std::unique_lock(t->gridMu)); });
    }
    return;
  }
  if (kind == "h.tab.close") {
    closeTab(static_cast<int>(msgNum(msg, "tab", 0)));
    return;
  }
  if (kind == "h.tab.endall") {
    for (auto& t : tabList()) {
      bool live;
      {
        std::lock_guard lk(t->mu);
        live = t->p != nullptr;
      }
      if (live) closeTab(t->ID);
    }
    return;
  }
  if (kind == "h.tab.forget") {
    auto t = tab(static_cast<int>(msgNum(msg, "tab", 0)));
    if (!t) return;
    std::string provider, sid;
    {
      std::lock_guard lk(t->mu);
      provider = t->Provider;
      sid = t->Sid;
    }
    if (!sid.empty() && validSess(provider, sid)) {
      std::string key = sessKey(provider, sid);
      base::Error err = editSessPrefs(stateDir, accountNow(), [&](sessPrefSet& s) {
        std::erase(s.pins, key);
        std::erase(s.archived, key);
        s.archived.push_back(key);
      });
      if (err) sendError(err.text());
    }
    closeTab(t->ID);
    // This answer carries no build time; it still counts as the list last sent.
    sendSessions(sessionsWithTabs(), -1, true);
    return;
  }
  if (kind == "h.tab.strip") {
    auto t = tab(static_cast<int>(msgNum(msg, "tab", 0)));
    if (!t) return;
    bool on = msgFlag(msg, "on");
    {
      std::lock_guard lk(t->mu);
      if (t->Kind != "agent") return;
      t->Strip = on;
    }
    saveTabs();
    sendTab(t, on);
    return;
  }
  if (kind == "native.confirmed" || kind == "native.chosen") {
    const bool confirmed = kind == "native.confirmed";
    std::shared_ptr<base::Chan<int>> q;
    {
      std::lock_guard lk(mu);
      auto it = asking.find(static_cast<int>(msgNum(msg, "rid", 0)));
      if (it == asking.end() || it->second.confirm != confirmed) return;
      q = it->second.answer;
      asking.erase(it);
    }
    if (confirmed) {
      (void)q->trySend(msgFlag(msg, "ok") ? 1 : 0);
    } else {
      int64_t i = msgNum(msg, "i", -1);
      (void)q->trySend(i < INT32_MIN || i > INT32_MAX ? -1 : static_cast<int>(i));
    }
    return;
  }
  if (kind == "h.account") {
    std::string a = msgStr(msg, "account");
    {
      std::lock_guard lk(mu);
      account = a;
    }
    setAcct(a);
    if (deskLinksNow().gitRefresh) {
      std::shared_ptr<client> who;
      {
        std::lock_guard lk(mu);
        who = acctCli;
      }
      tasks.go([this, who](const base::Context& until) { deskLinksNow().gitRefresh(who ? *who : c, until); });
    }
    deskNoteAccount(stateDir, a);
    ojson m;
    m["t"] = "h.noask";
    m["noask"] = noAskNow();
    send(std::move(m));
    if (hxSaidHello.load()) hxHandle("h.hx.hello", nlohmann::json::object());  // the grants' state for the new account
    return;
  }
  if (kind == "h.tab.link") {
    tabLink(msg);
    return;
  }
  if (kind == "h.providers") {
    ojson m;
    m["t"] = "h.providers";
    m["providers"] = providerStates(true);
    m["accounts"] = accountsView();
    send(std::move(m));
    return;
  }
  if (kind == "h.enable" || kind == "h.key.set" || kind == "h.key.remove" || kind == "h.unofficial") {
    accountsChange(kind, msg);
    return;
  }
  if (kind == "h.sync") {
    syncNow();
    return;
  }
  if (kind == "h.view.code" || kind == "h.view.code.new") {
    viewCodeMsg(kind);
    return;
  }
  if (kind == "h.setup") {
    tasks.go([this](const base::Context&) {
      ojson m;
      m["t"] = "h.setup";
      m["tools"] = setupJSON()["tools"];
      send(std::move(m));
    });
    return;
  }
  if (kind == "h.usage") {
    // A cached answer never waits for a reading that runs: the file is read as it stands.
    if (msg.contains("cached") && msg["cached"].is_boolean() && msg["cached"].get<bool>()) {
      usageDoc d = usageCached();
      if (d.Generated == 0) return;
      ojson m;
      m["t"] = "h.usage";
      m["usage"] = usageJSON(d);
      send(std::move(m));
      return;
    }
    bool refresh = msg.contains("refresh") && msg["refresh"].is_boolean() && msg["refresh"].get<bool>();
    tasks.go([this, refresh](const base::Context&) {
      ojson m;
      m["t"] = "h.usage";
      m["usage"] = usageJSON(usageCards(refresh));
      send(std::move(m));
    });
    return;
  }
  if (kind == "h.install") {
    std::string id = msgStr(msg, "id");
    tasks.go([this, id](const base::Context&) { install(id); });  // waits for the person's answer on its own thread
    return;
  }
  if (kind == "h.login") {
    std::string provider = msgStr(msg, "provider"), dir = msgStr(msg, "config_dir");
    tasks.go([this, provider, dir](const base::Context&) { login(provider, dir); });
    return;
  }
  if (kind == "h.sessions") {
    auto began = std::chrono::steady_clock::now();
    ojson rows = sessionsWithTabs();
    sendSessions(
        std::move(rows),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count(), true);
    return;
  }
  // Each on a task of its own: a delete waits for the person's answer meanwhile.
  if (kind == "h.sess.pin" || kind == "h.sess.rename" || kind == "h.sess.archive" || kind == "h.sess.collapse" ||
      kind == "h.sess.delete") {
    tasks.go([this, kind, msg](const base::Context&) { sessOp(kind, msg); });
    return;
  }
  if (kind == "h.sess.close") {
    std::string provider = msgStr(msg, "provider"), sid = msgStr(msg, "sid");
    tasks.go([this, provider, sid](const base::Context&) { sessClose(provider, sid); });
    return;
  }
  if (kind == "h.tab.peersend") {
    int id = static_cast<int>(msgNum(msg, "tab", 0));
    std::string text = msgStr(msg, "text");
    tasks.go([this, id, text](const base::Context&) { peerSend(id, text); });
    return;
  }
  if (kind == "h.sess.synced") {
    tasks.go([this, msg](const base::Context&) { sessSynced(msg); });
    return;
  }
  if (kind == "h.noask" || kind == "h.noask.projects") {
    bool projects = kind == "h.noask.projects";
    // A chat's grants show whether never-ask is in force, so they go out again after it.
    tasks.go([this, msg, projects](const base::Context&) {
      noAskSwitch(msg, projects);
      if (hxSaidHello.load()) hxHandle("h.hx.hello", nlohmann::json::object());
    });
    return;
  }
  if (kind == "h.tab.lock" || kind == "h.tab.takeover" || kind == "h.tab.readonly") {
    int id = static_cast<int>(msgNum(msg, "tab", 0));
    tasks.go([this, kind, id](const base::Context&) {
      if (kind == "h.tab.lock") lockAsk(id);
      else if (kind == "h.tab.takeover") lockTakeOver(id);
      else lockReadOnly(id);
    });
    return;
  }
  if (kind == "h.tab.account" || kind == "h.tab.accounts") {
    acctMsg(kind, msg);
    return;
  }
  if (kind == "h.tab.sign") {
    signOp(static_cast<int>(msgNum(msg, "tab", 0)), msgStr(msg, "op"), msgStr(msg, "name"));
    return;
  }
  if (kind == "h.tab.signin") {
    int id = static_cast<int>(msgNum(msg, "tab", 0));
    tasks.go([this, id](const base::Context&) { claudeSignInJob(id); });
    return;
  }
  if (kind == "h.kid") {
    // A pane the app embeds: its name is ours to turn into a folder, so only plain names count.
    std::string name = msgStr(msg, "name");
    bool plain = base::hasPrefix(name, "pane") && std::all_of(name.begin(), name.end(), [](unsigned char ch) {
                   return std::isalnum(ch) || ch == '_' || ch == '-';
                 });
    if (!plain) return;
    auto pid = msg.find("pid");
    int64_t n = 0;
    if (pid != msg.end() && pid->is_number())
      n = pid->is_number_float() ? static_cast<int64_t>(pid->get<double>()) : pid->get<int64_t>();
    if (n > 0 && n <= INT32_MAX) {
      (void)kidEnv(name);
      kidMint(name, static_cast<int>(n));
    } else {
      kidEnd(name);
    }
    return;
  }
  // "h.wake" (no resume supervisor) and unknown kinds.
}

void deskHost::accountsChange(const std::string& kind, const nlohmann::json& msg) {
  std::string provider = msgStr(msg, "provider");
  bool on = msg.contains("on") && msg["on"].is_boolean() && msg["on"].get<bool>();
  base::Error err;
  if (kind == "h.enable") {
    err = accountUpdate(provider, [on](accountEntry& e) { e.Enabled = on; });
  } else if (kind == "h.key.set") {
    std::string key = msgStr(msg, "key");
    err = accountSetKey(provider, key);
    base::wipe(key);
  } else if (kind == "h.key.remove") {
    err = accountRemoveKey(provider);
  } else {
    err = setUnofficial(on);
  }
  // The error texts of these changes never hold the key: they name the provider or the file.
  if (err) sendError(err.text());
  ojson m;
  m["t"] = "h.accounts";
  m["accounts"] = accountsView();
  if (kind != "h.unofficial") m["providers"] = providerStates(false);
  send(std::move(m));
  // The person's other computers learn of the change now rather than at the next tick.
  if (!err && kind != "h.unofficial") syncNow();
}

std::pair<std::string, bool> deskHost::replayOf(deskTab& t) {
  std::lock_guard lk(t.mu);
  if (t.grid && !rawReplay) {
    t.screenUp(true);
    return {t.grid->snapshot(-1), true};
  }
  std::string bytes = t.modes.preamble();
  bytes.append(t.ring.view());
  return {std::move(bytes), false};
}

ojson deskHost::replayMsg(int tab, const std::string& bytes, bool snap) {
  ojson m;
  m["t"] = "h.tab.out";
  m["tab"] = tab;
  m["b64"] = base::encodeBase64(bytes);
  m["replay"] = true;
  m["snap"] = snap;
  return m;
}

}  // namespace vxm
