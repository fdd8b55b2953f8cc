// The agent-session socket: the switch loop that opens and closes the listener, the accept
// loop with its peer check and connection limit, and one connection's request and answer.
#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>

#include "agents/events.h"
#include "agents/logins.h"
#include "agents/peers.h"
#include "agents/transcript.h"
#include "base/json.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "xd/xd.h"
#include "xdsocket.h"
#include "plat/net.h"
#include "xdwire.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

/// Connections served at once. At the limit a new one takes the place of the oldest that has
/// not sent its first line yet, else it is closed as it arrives.
constexpr int kXdMaxConns = 64;
/// How long the first line may take: every client of ours writes it as soon as it connects.
constexpr int kXdFirstLineMs = 1000;

/// The connections being served, in the order they came.
struct xdSlots {
  // One served connection. The accept loop and the connection's task share it, so that the task
  // can tell at its end whether its place was passed on.
  struct slot {
    std::shared_ptr<xdConn> conn;
    bool released = false;  ///< its place went to a newer connection
  };
  // Guards the list and each slot's released flag, and is held while the connection count changes,
  // so the three stay in step.
  std::mutex mu;
  std::list<std::shared_ptr<slot>> open;
};

ojson okReply() {
  ojson j;
  j["ok"] = true;
  return j;
}

ojson failReply(const std::string& text) {
  ojson j;
  j["ok"] = false;
  j["error"] = text;
  return j;
}

ojson noSession(const std::string& id) {
  return failReply(fmt::format("no session {} on this device", base::quote(id)));
}

/// Key comparison whose time does not depend on where the keys differ.
bool keyEqual(std::string_view a, std::string_view b) {
  // Two empty keys do not match, so a request without a key cannot reach an agent record that has
  // none. Only a difference in length ends the comparison early.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char acc = 0;
  // Each differing byte leaves bits set in acc and no later byte can clear them: 'a' against 'c'
  // gives 2, and the result stays nonzero.
  for (size_t i = 0; i < a.size(); i++) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace

// Made with make_shared because the tasks call shared_from_this. The call returns only when the
// host's context has ended.
void xdServeSocket(deskHost& h) { std::make_shared<xdSocket>(h)->xdServe(); }

// Uses a socket object without a listener just for its typing loop, and runs it on the caller's
// thread, which can take minutes.
void xdFirstPromptFor(deskHost& h, const std::shared_ptr<deskTab>& t, const std::string& prompt) {
  std::make_shared<xdSocket>(h)->xdFirstPrompt(t, prompt);
}

void xdSocket::xdServe() {
  // One listening period, shared with the accept task so that the listener and the stop event
  // outlive whichever side finishes first.
  struct open {
    xdListener l;
    plat::Event stop;
    base::Chan<int> ended{1};
  };
  std::shared_ptr<open> cur;
  auto closeCur = [&] {
    if (!cur) return;
    // The order matters: the accept loop is told to stop and waited for before the socket's file
    // is removed and its path cleared. The wait uses the background context because h.ctx may have
    // ended already. If the loop has returned by itself, the channel is closed and the wait ends
    // at once.
    cur->stop.signal();
    (void)cur->ended.recv(base::Context::background());
    (void)plat::removeFile(cur->l.path);
    {
      std::lock_guard lk(h.mu);
      h.xdSock.clear();
    }
    cur.reset();
  };
  for (;;) {
    // The switch is polled, so turning it on or off takes effect within about two seconds. A
    // listen that fails is tried again on the next round.
    bool on = xdEnabled();
    if (on && !cur) {
      auto l = xdListen("xd.sock");
      if (l) {
        cur = std::make_shared<open>();
        cur->l = std::move(*l);
        {
          std::lock_guard lk(h.mu);
          h.xdSock = cur->l.path;
        }
        h.tasks.go([this, self = shared_from_this(), o = cur](const base::Context&) {
          xdAccept(o->l.fd.get(), o->stop.fd());
          o->ended.close();
        });
      }
    } else if (!on && cur) {
      closeCur();
    }
    if (h.ctx.waitFor(2s)) break;
  }
  // The host's end also goes through closeCur, so the socket's file does not stay behind.
  closeCur();
}

void xdSocket::xdAccept(int listener, int stopFd) {
  (void)plat::setNonBlocking(listener, true);
  auto slots = std::make_shared<xdSlots>();
  for (;;) {
    // Wakes for a connection, the stop event or the host's end; anything but a ready listener ends
    // the loop.
    auto w = plat::waitIO(listener, false, stopFd, -1, h.ctx.fd());
    if (!w || *w != plat::Wake::ready) return;
    auto fd = plat::unixAccept(listener);
    if (!fd) {
      // The client can be gone between the wake and the accept. As the listener does not block,
      // the loop goes back to waiting, where it still notices a stop.
      if (fd.error().is(plat::errWouldBlock)) continue;
      // Out of descriptors or similar: give the system a moment rather than spin.
      if (h.ctx.waitFor(50ms)) return;
      continue;
    }
    // Another user's program never gets a byte read or written.
    if (plat::peerUid(fd->get()) != plat::ownUid()) continue;
    auto conn = std::make_shared<xdConn>(std::move(*fd), h.ctx);
    auto me = std::make_shared<xdSlots::slot>(xdSlots::slot{conn});
    {
      // Clients that connect and say nothing cannot keep the others out: the oldest of them
      // gives its place up.
      std::lock_guard lk(slots->mu);
      if (conns_.load() >= kXdMaxConns) {
        // The list is in order of arrival, so the first silent connection found is the oldest.
        auto silent = std::find_if(slots->open.begin(), slots->open.end(),
                                   [](const std::shared_ptr<xdSlots::slot>& s) { return !s->conn->spoke(); });
        // Everyone has spoken, so the newcomer is dropped, which closes it.
        if (silent == slots->open.end()) continue;
        (*silent)->released = true;
        (*silent)->conn->close();
        slots->open.erase(silent);
      } else {
        // Counted only when a free place is used. In an exchange the newcomer inherits the count:
        // with 64 served and one silent, the 65th takes its place and the count stays 64.
        conns_.fetch_add(1);
      }
      slots->open.push_back(me);
    }
    h.tasks.go([this, self = shared_from_this(), conn, me, slots](const base::Context&) {
      xdServeConn(conn);
      conn->close();
      std::lock_guard lk(slots->mu);
      // Does nothing for a displaced connection, whose slot the accept loop has already erased.
      slots->open.remove(me);
      // A displaced connection must not give back a place that the newer one now holds, or the
      // count would fall below the connections really served.
      if (!me->released) conns_.fetch_sub(1);
    });
  }
}

std::shared_ptr<deskTab> xdSocket::xdTab(const std::string& id) {
  // Ten characters leave at most nine digits, so the largest number, 999999999, fits an int and
  // the loop cannot overflow.
  if (id.size() < 2 || id.size() > 10 || id[0] != 't') return nullptr;
  int n = 0;
  for (size_t i = 1; i < id.size(); i++) {
    if (id[i] < '0' || id[i] > '9') return nullptr;
    n = n * 10 + (id[i] - '0');
  }
  auto t = h.tab(n);
  if (!t) return nullptr;
  std::lock_guard lk(t->mu);
  if (t->Kind != "agent") return nullptr;
  // After this block the tab has an agent record, which is why the operations below use t->ag
  // without testing it.
  if (!t->ag) {
    t->ag = newXDAgent(t->Provider, t->Sid, t->Cwd, t->Cfg);
    t->ag->Model = t->Model;
    t->ag->Mode = t->Mode;
    if (!t->p) t->ag->setState("exited");
    // Called with the tab's lock held, unlike in xdStart, so wireAgent has to work both ways.
    h.wireAgent(t, t->ag);
  }
  return t;
}

void xdSocket::xdServeConn(const std::shared_ptr<xdConn>& conn) {
  auto line = conn->readLine(kXdLineMax, kXdFirstLineMs);
  // A line that is late, too long or not a request gets no answer; the caller closes the
  // connection.
  if (!line) return;
  auto parsed = xdParseReq(*line);
  if (!parsed) return;
  const xdReq& req = *parsed;
  auto answer = [&](const ojson& j) { (void)conn->write(base::jsonEncode(j) + "\n"); };
  const std::string& op = req.Op;

  // These two find their tab by the agent's key, not by a tab id. A key that matches no tab is
  // still answered with ok.
  if (op == "hook" || op == "status") {
    std::string allow;
    for (auto& t : h.tabList()) {
      std::shared_ptr<xdAgent> ag;
      {
        std::lock_guard lk(t->mu);
        ag = t->ag;
      }
      if (!ag || !keyEqual(ag->Key, req.Key)) continue;
      if (op == "status") {
        ag->status(req.Model, req.Line, req.Cost);
        continue;
      }
      const nlohmann::json ev = req.Ev.is_object() ? req.Ev : nlohmann::json::object();
      // A reason becomes "allow" in the answer. An event that noAskHook has taken is not passed on
      // to the agent record as well.
      auto [reason, taken] = h.noAskHook(t, ev);
      if (!reason.empty()) allow = reason;
      if (!taken) ag->hook(ev, xdClock::now());
      bool learnt = false;
      {
        std::lock_guard lk(t->mu);
        // A new session's id can first become known through a hook. The tab takes it over once,
        // and its parent link and the saved tabs are then brought up to date.
        if (t->Sid.empty() && !ag->Sid.empty()) {
          t->Sid = ag->Sid;
          learnt = true;
        }
      }
      if (learnt) {
        h.tabParent(t);
        h.saveTabs();
      }
    }
    ojson j = okReply();
    if (!allow.empty()) j["allow"] = allow;
    answer(j);
    return;
  }
  if (op == "list") {
    ojson j = okReply();
    j["sessions"] = xdList();
    answer(j);
    return;
  }
  if (op == "screen") {
    auto t = xdTab(req.ID);
    std::function<std::string()> reader;
    if (t) {
      std::lock_guard lk(t->mu);
      // Copied under the lock and called after it, so drawing the screen does not hold the tab. An
      // unknown tab and an agent without a screen both end in the same answer.
      reader = t->ag->screen;
    }
    if (!reader) return answer(noSession(req.ID));
    ojson j = okReply();
    j["screen"] = reader();
    answer(j);
    return;
  }
  if (op == "attach") {
    auto t = xdTab(req.ID);
    if (!t) return answer(noSession(req.ID));
    xdAttach(conn, t, req);
    return;
  }
  if (op == "events") {
    auto t = xdTab(req.ID);
    if (!t) return answer(noSession(req.ID));
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(t->mu);
      ag = t->ag;
    }
    // The callbacks borrow conn from this call, so io must not be used after xdServeEvents
    // returns.
    xdStreamIO io{
        .write = [&](std::string_view b) { return conn->write(b); },
        .watch = [&] { conn->readAny(); },
        .unwatch = [&] { conn->close(); },
    };
    xdServeEvents(io, ag, req.Since, req.Tail, req.Before, req.Follow);
    return;
  }
  if (op == "moved") {
    auto t = xdTab(req.ID);
    // A tab that is already gone counts as moved, so repeating the request does no harm.
    if (!t) return answer(okReply());
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(t->mu);
      ag = t->ag;
      t->State = "moved";
      t->Want = "moved";
      const std::string end = " (moved)";
      // The ending is taken off before it is added, so "Build (moved)" does not become "Build
      // (moved) (moved)".
      if (base::hasSuffix(t->Title, end)) t->Title.resize(t->Title.size() - end.size());
      t->Title += end;
    }
    ag->setMoved(req.To);
    h.saveTabs();
    ojson m;
    m["t"] = "h.tab";
    m["tab"] = t->row();
    m["moved_to"] = req.To;
    // Sent before the tab is closed, so that viewers learn where the session went while they still
    // know the tab.
    h.send(std::move(m));
    h.sessMoved(t, req.To);
    h.closeTab(t->ID);
    h.sendSessions(h.sessionsWithTabs(), 0, true);
    answer(okReply());
    return;
  }
  if (op == "input") {
    auto t = xdTab(req.ID);
    if (!t) return answer(noSession(req.ID));
    std::shared_ptr<ptyProc> p;
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(t->mu);
      p = t->p;
      ag = t->ag;
    }
    // Handled before the test for a running program, because stopping a tab that has none
    // succeeds.
    if (req.Cmd == "stop") {
      auto [kids, err] = xdStopTab(t);
      return answer(err ? failReply(err.text()) : okReply());
    }
    if (!p) {
      bool mirror;
      std::string sid;
      {
        std::lock_guard lk(t->mu);
        mirror = t->Mirror;
        sid = t->Sid;
      }
      // A mirrored session runs in another terminal, so there is no program here to type into.
      // Text goes to it by session id instead, and other commands fail.
      if (mirror && req.Cmd == "send") {
        auto sent =
            xdPeerSend(h.ctx, sid, "", req.Text, "a session or device through Vexmoor Desktop on this computer");
        if (!sent) return answer(failReply(sent.error().text()));
        ojson j = okReply();
        j["id"] = sent->Status;
        return answer(j);
      }
      return answer(failReply("the session is not running"));
    }
    if (req.Cmd == "send") {
      auto [queued, err] = h.deskTabSend(t, p, req.Text);
      if (err) return answer(failReply(err.text()));
      ojson j = okReply();
      // The id tells what became of the text: "queued" while it waits, "submitted" when the draft
      // is marked sent, and no id otherwise.
      if (queued) {
        j["id"] = "queued";
      } else {
        std::lock_guard lk(t->draft.mu);
        if (t->draft.sent) j["id"] = "submitted";
      }
      return answer(j);
    }
    deskTabW w(t, p);
    if (base::Error err = xdInput(*ag, w, req.Cmd, req.Text, req.Ask, req.Req)) return answer(failReply(err.text()));
    return answer(okReply());
  }
  if (op == "sidebar") {
    ojson j = okReply();
    // The wait is held between 1 and 60 seconds: 0 becomes 1 and 300 becomes 60.
    j["model"] = h.dbgSidebar(std::chrono::seconds(std::clamp<int64_t>(req.Wait, 1, 60)));
    return answer(j);
  }
  if (op == "stop") {
    auto t = xdTab(req.ID);
    if (!t) return answer(noSession(req.ID));
    std::string was;
    {
      std::lock_guard lk(t->mu);
      // The wish is changed before the stop, so the program's end is already seen as part of a
      // move. If the stop fails, the old value comes back and nothing is saved.
      was = t->Want;
      t->Want = "moving";
    }
    auto [kids, err] = xdStopTab(t);
    if (err) {
      std::lock_guard lk(t->mu);
      t->Want = was;
    }
    if (err) return answer(failReply(err.text()));
    h.saveTabs();
    std::shared_ptr<xdAgent> ag;
    ojson j = okReply();
    {
      std::lock_guard lk(t->mu);
      // The reply carries what xdStart takes to open the session again: provider, session id,
      // folder, cfg, title, model and mode.
      ag = t->ag;
      j["provider"] = ag->Provider;
      j["sid"] = ag->Sid;
      j["cwd"] = ag->Cwd;
      j["cfg"] = ag->Cfg;
      j["title"] = t->Title;
    }
    // Null when no program ran, an array when one did, even if it had no children.
    j["children"] = kids ? ojson(*kids) : ojson();
    j["model"] = ag->Model;
    j["mode"] = ag->Mode;
    return answer(j);
  }
  if (op == "resume") {
    auto t = xdTab(req.ID);
    if (!t) return answer(noSession(req.ID));
    std::string provider;
    bool running;
    {
      std::lock_guard lk(t->mu);
      provider = t->Provider;
      running = t->p != nullptr;
    }
    // Two resumes at once start one program.
    if (!running && !t->reopening.exchange(true)) {
      if (const vxm::provider* row = providerByID(provider)) {
        {
          std::lock_guard lk(t->mu);
          // The last exit is cleared first, so the restarted tab does not carry the old result.
          t->Exit.reset();
        }
        h.startAgentTab(t, *row);
      }
      t->reopening.store(false);
    }
    {
      std::lock_guard lk(t->mu);
      // Set whether or not the start worked, but not for read-only or mirrored tabs, whose program
      // is not this host's to run.
      if (t->Kind == "agent" && !t->ReadOnly && !t->Mirror) t->Want = "running";
    }
    h.saveTabs();
    return answer(okReply());
  }
  if (op == "start") return answer(xdStartOp(req));
  if (op == "pin" || op == "name" || op == "promote") {
    base::Error err = xdSessOp(req);
    return answer(err ? failReply(err.text()) : okReply());
  }
  if (op == "logins") {
    ojson j = okReply();
    // The rows a connector shows when no desktop app runs, as this app sees them: each
    // program's status command may take its whole limit, so they are all asked at once.
    ojson all = h.providerStates(true);
    j["agents"] = loginRows([&all](const provider& row) {
      // A provider without a state row gets a null value.
      for (const auto& r : all)
        if (r.value("id", "") == row.ID) return r;
      return ojson();
    });
    return answer(j);
  }
  if (op == "account") return answer(xdAccount(req));
  answer(failReply(fmt::format("unknown op {}", base::quote(op))));
}

}  // namespace vxm
