// The pane hub of a desk host: the mirror of the person's Chrome through its bridge (tabs,
// pictures, agent marks one way; the person's input the other), and the attention requests
// agents raise through the pane socket, each seen at once as a banner in the app, a
// notification, the badge and a push notice, and ended by Done, by the page, by time or by the
// asker hanging up.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <chrono>
#include <map>
#include <mutex>

#include "agents/record.h"
#include "chromium/chromium.h"
#include "core/account.h"
#include "base/json.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "deskhost/links.h"
#include "panes/cdp.h"
#include "panes/panes.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "webhost.h"
#include "webpane.h"
#include "wire.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

/// Connections served at once; more are closed as they come.
constexpr int kPaneMaxConns = 64;
/// The longest request line and how long it may take to come.
constexpr size_t kPaneLineMax = 64 << 10;
constexpr int kPaneFirstLineMs = 5000;
/// Open requests kept at once: an agent in a loop cannot grow the host without bound.
constexpr size_t kPaneMaxOpen = 256;

/// One waiting client's answer: one slot, so an ending request never waits on a client.
struct paneWaiter {
  std::mutex mu;
  std::optional<std::string> why;
  plat::Event ready;
  // The first reason wins and a later one is dropped. The reason is stored before the signal, so a
  // thread woken by `ready` finds it in get().
  void put(const std::string& w) {
    {
      std::lock_guard lk(mu);
      if (why) return;
      why = w;
    }
    ready.signal();
  }
  // Reading leaves the answer in place, so it can be asked for again.
  std::optional<std::string> get() {
    std::lock_guard lk(mu);
    return why;
  }
};

// One open attention request. Tab is the desk tab and 0 when none is known, CTab is the Chrome
// tab, and Created is in seconds since the epoch. Requests from the socket have ids like "a1",
// those from the bridge "x-" and the bridge's own id; resolve() relies on these prefixes. Waiters
// stay empty for requests the bridge raised.
struct paneAttn {
  std::string ID;
  int64_t Tab = 0, CTab = 0;
  std::string Reason, Text, Where;
  std::optional<paneRect> Rect;
  int64_t Created = 0;
  std::vector<std::shared_ptr<paneWaiter>> waiters;
};

ojson rectJSON(const paneRect& r) {
  ojson j;
  j["x"] = r.X;
  j["y"] = r.Y;
  j["w"] = r.W;
  j["h"] = r.H;
  j["vw"] = r.VW;
  j["vh"] = r.VH;
  return j;
}

// Serves both the socket's "list" answer and, through attnMsg(), the banner line. A missing place
// or rectangle is left out, not sent as empty.
ojson attnJSON(const paneAttn& a) {
  ojson j;
  j["id"] = a.ID;
  j["tab"] = a.Tab;
  j["ctab"] = a.CTab;
  j["reason"] = a.Reason;
  j["text"] = a.Text;
  if (!a.Where.empty()) j["where"] = a.Where;
  if (a.Rect) j["rect"] = rectJSON(*a.Rect);
  j["created"] = a.Created;
  return j;
}

// Only the exact value "0" turns the pane off; unset or anything else leaves it on.
bool paneOff() { return plat::getEnv("VEXMOOR_DESK_PANE") == "0"; }

/// A number as the bridge reads it: whole ones without a fraction.
std::string numText(double v) {
  // 800.0 becomes "800" and 2.5 keeps its fraction. Below 9e15, just under 2^53, a double still
  // holds every whole number exactly. NaN and infinity have no form in JSON, so they are written
  // as zero.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return std::to_string(static_cast<int64_t>(v));
  return base::jsonEncode(nlohmann::json(std::isfinite(v) ? v : 0.0));
}

// Cuts toward zero, so 7.9 gives 7 and -7.9 gives -7. The range check comes before the cast
// because casting a double that does not fit int64_t is undefined; such values give 0, which the
// callers read as no tab.
int64_t wholeOf(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9e18) return 0;
  return static_cast<int64_t>(std::trunc(v));
}

/// Raw JSON in a line to the app: blanks between its tokens may be line ends, which would cut
/// the line; inside texts they are always escaped, so they can become spaces.
void appendRaw(std::string& out, std::string_view raw) {
  // Only what is appended here is rewritten; the text already in `out` stays as it was.
  size_t at = out.size();
  out.append(raw);
  // Most of the cost with a large picture would be the byte loop, so text without line ends leaves
  // after two quick scans.
  if (!std::memchr(raw.data(), '\n', raw.size()) && !std::memchr(raw.data(), '\r', raw.size())) return;
  for (size_t i = at; i < out.size(); i++)
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
}

// Gives an empty string for a result that is no object or has no text "sessionId"; an empty id
// stands for no session in the rest of the hub.
std::string sidOf(const std::string& result) {
  auto j = base::jsonParse(result);
  if (!j || !j->is_object()) return {};
  auto it = j->find("sessionId");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

ojson failLine(const std::string& text, const std::string& id = "") {
  ojson j;
  j["ok"] = false;
  if (!id.empty()) j["id"] = id;
  j["error"] = text;
  return j;
}

// Joins three sides: run() keeps one bridge connection at a time and feeds its events to event(),
// serveSock() and its workers take agents' requests, and line() takes the app's messages. They
// meet in the fields under `mu`, which is released before anything is sent or a bridge call is
// made. Tasks hold the hub through shared_from_this(), so it has to be owned by a shared_ptr.
class paneHub : public deskPanes, public std::enable_shared_from_this<paneHub> {
 public:
  explicit paneHub(deskHost& host) : h(host) {}

  void run() override;
  // Until the socket is listening this gives the default path, so a caller gets a usable answer
  // early on.
  std::string sockPath() override {
    std::lock_guard lk(sockMu);
    return sock.empty() ? xdSockPath("pane.sock") : sock;
  }
  void line(const std::string& kind, const nlohmann::json& msg) override;

  /// The request with this id: the open one, or a new one. None when too many are open.
  std::optional<std::string> raiseAt(const std::string& id, int64_t tab, int64_t ctab, const std::string& reason,
                                     const std::string& text, const std::string& where,
                                     const std::optional<paneRect>& rect, bool noPush,
                                     const std::shared_ptr<paneWaiter>& waiter);
  void resolve(const std::string& id, std::string why);
  void serveSock();
  void sockConn(plat::Fd fd, std::string buf);
  void serveWeb();

  // the bridge
  void session(const std::shared_ptr<cdpConn>& c);
  void event(const cdpMsg& m);
  void setTabs(std::string_view raw);
  std::string livePanes();
  void watch(double ctabNum, double w, double hgt);
  void closeTab(int64_t ctab);
  void layout(const nlohmann::json& msg);

 private:
  // The banner line is the "list" entry without its creation time, plus the message kind.
  ojson attnMsg(const paneAttn& a) {
    ojson m;
    m["t"] = "h.pane.attn";
    ojson whole = attnJSON(a);
    whole.erase("created");
    m.update(whole);
    return m;
  }
  // The "on" member goes only in the answer to the app's hello; changes of the connection leave it
  // out.
  void sendState(bool on, bool withOn) {
    ojson m;
    m["t"] = "h.pane.state";
    m["connected"] = on;
    if (withOn) m["on"] = !paneOff();
    h.send(std::move(m));
  }
  // Without a Chrome tab the error concerns the bridge as a whole and "ctab" is left out.
  void paneErr(const std::string& text, std::optional<int64_t> ctab) {
    ojson m;
    m["t"] = "h.pane.err";
    if (ctab) m["ctab"] = *ctab;
    m["error"] = text;
    h.send(std::move(m));
  }
  /// The connection and the frame session now.
  std::pair<std::shared_ptr<cdpConn>, std::string> connNow() {
    // Both are copied under one lock, so the session id belongs to this connection. The shared
    // pointer keeps the connection object alive even if the session ends and resets `conn`
    // meanwhile.
    std::lock_guard lk(mu);
    return {conn, frameSid};
  }
  void badge(size_t n) {
    ojson b;
    b["t"] = "native.badge";
    b["n"] = n;
    h.send(std::move(b));
  }
  // Tab 12 gets the key "t12". The tab's fields are read under its own lock, which is released
  // before the notice goes out; a tab that is gone is sent under a general title.
  void push(int64_t tab, const std::string& kind, const std::string& text) {
    auto t = h.tab(static_cast<int>(tab));
    ojson n;
    n["key"] = "t" + std::to_string(tab);
    n["kind"] = kind;
    if (!text.empty()) n["text"] = text;
    if (t) {
      std::lock_guard lk(t->mu);
      n["sid"] = t->Sid;
      n["title"] = t->Title;
      n["provider"] = t->Provider;
      n["cwd"] = t->Cwd;
    } else {
      n["title"] = "Vexmoor";
    }
    if (h.xdPush) h.xdPush(n);
  }

  deskHost& h;
  std::mutex mu;  ///< guards the fields below; before the host's tab locks
  std::shared_ptr<cdpConn> conn;
  // watchSid carries the tab list and attention events, frameSid the pictures of the Chrome tab in
  // frameTab. event() sorts incoming messages by these two. frameSid and frameTab must change
  // together under the lock, empty and 0 meaning nothing is watched.
  std::string watchSid, frameSid;
  int64_t frameTab = 0;
  // The last raw tab list, replayed when the app says hello. It is unset until the first list
  // comes, and stays when a session ends.
  std::optional<std::string> tabs;
  // From Chrome tab to desk tab, as the bridge's last list tells it.
  std::map<int64_t, int64_t> paneOf;
  bool connected = false;
  std::map<std::string, paneAttn> attn;
  // The last number given to a socket request; also guarded by `mu`.
  int64_t serial = 0;
  /// Layout bursts (a pane dragged) rewrite tabs.json at most every 500 ms, the last kept.
  std::mutex saveMu;
  bool savePending = false;
  std::chrono::steady_clock::time_point lastSave{};
  std::mutex sockMu;  ///< guards sock alone: agent tabs ask for it under their own lock
  std::string sock;
  // Counted up on accept and down once sockConn() has returned, whether it ran on the accepting
  // thread or on a worker.
  std::atomic<int> conns{0};
  /// Connections wait here for a worker; workers stay a while after their last one, so a run of
  /// short requests costs no thread each. `poolEv` is readable while `pending` holds any.
  std::mutex poolMu;
  std::deque<std::pair<plat::Fd, std::string>> pending;
  // How many workers are waiting for a connection; guarded by poolMu.
  int idle = 0;
  plat::Event poolEv;
  void dispatch(plat::Fd fd, std::string buf);
  void worker();
};

std::optional<std::string> paneHub::raiseAt(const std::string& id, int64_t tab, int64_t ctab, const std::string& reason,
                                            const std::string& text, const std::string& where,
                                            const std::optional<paneRect>& rect, bool noPush,
                                            const std::shared_ptr<paneWaiter>& waiter) {
  paneAttn made;
  size_t count = 0;
  {
    std::lock_guard lk(mu);
    // A known id keeps its first text and place. The new waiter only joins, and no second banner
    // or notice goes out. This comes before the limit check, so an open request can be joined even
    // when the table is full.
    if (auto it = attn.find(id); it != attn.end()) {
      if (waiter) it->second.waiters.push_back(waiter);
      return id;
    }
    if (attn.size() >= kPaneMaxOpen) return std::nullopt;
    if (tab == 0 && ctab != 0) {
      // The bridge's own word on whose Chrome tab it is, else the last agent tab whose pane
      // shows it.
      if (auto it = paneOf.find(ctab); it != paneOf.end()) {
        tab = it->second;
      } else {
        for (auto& t : h.tabList()) {
          // A tab's lock is taken here while `mu` is held. That order must hold everywhere: taking
          // `mu` under a tab lock could deadlock with this loop.
          std::lock_guard tl(t->mu);
          if (t->Pane && t->Pane->open && t->Pane->ctab == ctab) tab = t->ID;
        }
      }
    }
    made.ID = id;
    made.Tab = tab;
    made.CTab = ctab;
    made.Reason = reason;
    // The text is cleaned before it is stored, so the banner, the list and the notification all
    // carry the same cleaned form.
    made.Text = paneCleanText(text);
    made.Where = paneCleanWhere(where);
    made.Rect = rect;
    made.Created =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (waiter) made.waiters.push_back(waiter);
    attn[id] = made;
    // Taken under the same lock as the insertion, so the badge counts this request.
    count = attn.size();
  }
  std::string title = "Vexmoor";
  // The tab may have been found from the Chrome tab above, so its title is looked up only now. A
  // request without a desk tab keeps the general title.
  if (auto t = tab > 0 ? h.tab(static_cast<int>(tab)) : nullptr) {
    std::lock_guard tl(t->mu);
    title = t->Title;
  }
  // The banner goes only to an open tab (its "tab" says which); the notification and the badge
  // go in one write of their own.
  h.sendLine(deskLine(attnMsg(made)) + "\n", tab);
  ojson n;
  n["t"] = "native.notify";
  n["title"] = title + " needs you";
  n["body"] = made.Text;
  ojson b;
  b["t"] = "native.badge";
  b["n"] = count;
  h.sendLine(deskLine(n) + "\n" + deskLine(b) + "\n", std::nullopt);
  // A push notice needs a desk tab to belong to. noPush holds back only this notice; the banner,
  // notification and badge have gone out already.
  if (tab > 0 && !noPush) push(tab, "ask", "0\t\t" + made.Text);
  return id;
}

// Done, a time limit, the page and a client that hangs up can all end the same request. Whoever
// erases it first under the lock decides the reason; the others find nothing and return.
void paneHub::resolve(const std::string& id, std::string why) {
  paneAttn gone;
  size_t count = 0;
  {
    std::lock_guard lk(mu);
    auto it = attn.find(id);
    if (it == attn.end()) return;
    // Moved out of the table so that the waiters are woken and the app is told without holding
    // `mu`.
    gone = std::move(it->second);
    attn.erase(it);
    count = attn.size();
  }
  if (why.empty()) why = "resolved";
  for (auto& w : gone.waiters) w->put(why);
  ojson off;
  off["t"] = "h.pane.attn.off";
  off["id"] = id;
  off["why"] = why;
  h.send(std::move(off));
  badge(count);
  // When such a bridge request ends because the page moved on, agents' own requests about the same
  // page have lost their point and end too. The recursion stops after one step: the ids collected
  // below begin with "a", so they do not pass this test.
  if (id.rfind("x-pw-", 0) == 0 && why.rfind("the page moved past", 0) == 0) {
    std::vector<std::string> same;
    {
      std::lock_guard lk(mu);
      for (auto& [oid, o] : attn) {
        // With desk tab 3 and Chrome tab 8 ended, a request on desk tab 3 or on Chrome tab 8 ends
        // as well. With no desk tab known, only those on Chrome tab 8 do. Chrome tab 0 means
        // unknown and matches nothing.
        if (oid.empty() || oid[0] != 'a') continue;
        // A request of no desk tab answers only the agents on its own Chrome tab.
        bool about = gone.Tab != 0 ? (o.Tab == gone.Tab || (o.CTab != 0 && o.CTab == gone.CTab))
                                   : (gone.CTab != 0 && o.CTab == gone.CTab);
        if (about) same.push_back(oid);
      }
    }
    // The ids were collected first because resolve() takes `mu` itself, and a std::mutex cannot be
    // locked twice by one thread. An id that ended in between is simply not found.
    for (auto& oid : same) resolve(oid, "resumed: " + why);
  }
  if (gone.Tab > 0) push(gone.Tab, "answer", "");
}

void paneHub::serveSock() {
  auto l = xdListenWhenFree("pane.sock", h.ctx);
  if (!l) return;
  {
    std::lock_guard lk(sockMu);
    // Published only once the socket listens; from here sockPath() gives the real path.
    sock = l->path;
  }
  int lfd = l->fd.get();
  (void)plat::setNonBlocking(lfd, true);
  while (!h.ctx.done()) {
    // Accept first and wait only when none is queued: a run of requests costs no wait each.
    auto fd = plat::unixAccept(lfd);
    if (!fd) {
      if (fd.error().is(plat::errWouldBlock)) {
        // Waits without a time limit, with the host's end as the second way to wake. Anything but
        // a ready socket ends the loop.
        auto w = plat::waitIO(lfd, false, -1, -1, h.ctx.fd());
        if (!w || *w != plat::Wake::ready) break;
        continue;
      }
      // Other accept errors, such as running out of descriptors, may last a while; the pause keeps
      // the loop from spinning on them.
      if (h.ctx.waitFor(50ms)) break;
      continue;
    }
    // Another user's program never gets a byte read or written.
    if (plat::peerUid(fd->get()) != plat::ownUid()) continue;
    // The place is taken first and given back if there was none: with 63 in use the old value 63
    // passes, with 64 the connection is turned away.
    if (conns.fetch_add(1) >= kPaneMaxConns) {
      conns.fetch_sub(1);
      continue;
    }
    (void)plat::setNonBlocking(fd->get(), true);
    // A whole request already there that will not wait is served here at once; one still
    // coming, or one that waits for the person, goes to a worker.
    std::string buf;
    char chunk[4096];
    // One read that does not block. What it got travels on in `buf`, so a request that came in
    // part is continued by sockConn() and loses nothing.
    auto got = plat::recvSome(fd->get(), chunk, sizeof chunk);
    if (got.n > 0) buf.assign(chunk, static_cast<size_t>(got.n));
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      auto req = paneParseReq(std::string_view(buf).substr(0, nl));
      // Only an attention request that waits can hold its connection for long. A line that does
      // not parse is also handled here, since sockConn() drops it at once.
      if (!req || req->Op != "attention" || !req->Wait) {
        sockConn(std::move(*fd), std::move(buf));
        conns.fetch_sub(1);
        continue;
      }
    }
    dispatch(std::move(*fd), std::move(buf));
  }
  (void)plat::removeFile(l->path);
}

void paneHub::dispatch(plat::Fd fd, std::string buf) {
  bool spawn;
  {
    std::lock_guard lk(poolMu);
    pending.emplace_back(std::move(fd), std::move(buf));
    poolEv.signal();
    // Read under the same lock as the queueing, so a worker is started only when none was waiting
    // at that moment.
    spawn = idle == 0;
  }
  if (spawn && !h.tasks.go([self = shared_from_this()](const base::Context&) { self->worker(); })) {
    std::lock_guard lk(poolMu);
    pending.clear();
  }
}

void paneHub::worker() {
  constexpr int kIdleMs = 30000;
  for (;;) {
    std::optional<std::pair<plat::Fd, std::string>> fd;
    {
      std::lock_guard lk(poolMu);
      if (!pending.empty()) {
        fd = std::move(pending.front());
        pending.pop_front();
        // Drained only with the last connection and under the lock, which keeps the event readable
        // as long as work is queued. Draining earlier would leave connections lying while idle
        // workers sleep.
        if (pending.empty()) poolEv.drain();
      } else {
        // Counted in the same lock that found the queue empty. A dispatch coming next then either
        // sees this worker as idle or has already queued its connection where the worker would
        // have found it.
        idle++;
      }
    }
    if (fd) {
      sockConn(std::move(fd->first), std::move(fd->second));
      conns.fetch_sub(1);
      continue;
    }
    int fds[] = {poolEv.fd(), h.ctx.fd()};
    // The result is the index of what became readable: 0 for new work, 1 for the host's end. A
    // value of -1 means the time ran out.
    int got = plat::pollReadable(fds, kIdleMs);
    std::lock_guard lk(poolMu);
    idle--;
    if (got == 1 || got == -2 || h.ctx.done()) return;
    // The queue is checked again under the lock that lowers `idle`, so a connection queued just as
    // the time ran out is still taken before the worker leaves.
    if (got == -1 && pending.empty()) return;
  }
}

// Serves a single request and closes the connection on return, since it owns `fd`. `buf` holds
// what has already been read from it.
void paneHub::sockConn(plat::Fd fd, std::string buf) {
  int c = fd.get();
  auto line = paneReadLine(c, buf, kPaneLineMax, kPaneFirstLineMs, h.ctx.fd());
  if (!line) return;
  auto req = paneParseReq(*line);
  if (!req) return;
  // A failed write is ignored: the request itself stands whether or not the client still listens.
  auto answer = [&](const ojson& j) { (void)paneWriteLine(c, base::jsonEncode(j) + "\n"); };
  if (req->Op == "attention") {
    std::string id;
    {
      std::lock_guard lk(mu);
      // Gives "a1", "a2" and so on; the leading "a" marks an agent's request for resolve().
      id = "a" + std::to_string(++serial);
    }
    // Handed over with the request, so an answer that comes before the first poll below is kept in
    // the slot and not missed.
    auto waiter = std::make_shared<paneWaiter>();
    if (!raiseAt(id, req->Tab, req->CTab, "agent", req->Text, req->Where, req->Rect, req->NoPush, waiter)) {
      answer(failLine("too many open attention requests"));
      return;
    }
    ojson ok;
    ok["ok"] = true;
    ok["id"] = id;
    // The first line goes out at once with the id. A client that waits gets a second line later
    // with the reply or the failure.
    answer(ok);
    if (!req->Wait) return;
    // A timeout of zero or less waits without limit.
    auto until = req->Timeout > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(req->Timeout)
                                  : std::chrono::steady_clock::time_point::max();
    char scratch[4096];
    bool clientOpen = true;
    for (;;) {
      // Checked before the clock on each turn, so an answer that arrived together with the end of
      // the time still counts.
      if (auto why = waiter->get()) {
        ojson r;
        r["ok"] = true;
        r["id"] = id;
        r["reply"] = *why;
        answer(r);
        return;
      }
      int ms = -1;
      if (req->Timeout > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // Ending the request also puts "timed out" into this waiter, but the return below comes
          // before it is read, so the client gets only the failure line.
          resolve(id, "timed out");
          answer(failLine("no answer in " + std::to_string(req->Timeout) + " s", id));
          return;
        }
        // Capped at 2^30 ms, about twelve days, to fit an int. A longer wait just goes round the
        // loop again and computes what is left.
        ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      if (h.ctx.done()) return;
      std::vector<int> fds = {waiter->ready.fd(), h.ctx.fd()};
      if (clientOpen) fds.push_back(c);
      int got = plat::pollReadable(fds, ms);
      if (got == 1) return;  // the host is ending; the request is lost with it
      if (got == 2) {
        // The client has nothing more to say, so bytes that come are thrown away. The read serves
        // to notice the hang-up, which ends the request, as nobody is left to take the answer.
        auto n = plat::recvSome(c, scratch, sizeof scratch);
        if (!n.err && n.n > 0) continue;
        if (n.err.is(plat::errWouldBlock)) continue;
        resolve(id, "the agent stopped waiting");
        return;
      }
      // Drained so the event does not stay readable; the reason is then read at the top of the
      // loop.
      if (got == 0) waiter->ready.drain();
    }
  }
  if (req->Op == "done") {
    // Here the request's text is the id to end. An id that is not open also gets ok, as resolve()
    // passes over it.
    resolve(req->Text, paneDoneWhy);
    ojson ok;
    ok["ok"] = true;
    answer(ok);
    return;
  }
  if (req->Op == "list") {
    ojson list = ojson::array();
    {
      std::lock_guard lk(mu);
      for (auto& [id, a] : attn) list.push_back(attnJSON(a));
    }
    ojson r;
    r["ok"] = true;
    bool up;
    {
      std::lock_guard lk(mu);
      up = connected;
    }
    r["connected"] = up;
    r["attention"] = std::move(list);
    answer(r);
    return;
  }
  // Only passes the wish on to the app; ok means the line was handed over, not that the pane is
  // showing.
  if (req->Op == "show") {
    ojson m;
    m["t"] = "h.pane.show";
    m["tab"] = req->Tab;
    m["ctab"] = req->CTab;
    h.send(std::move(m));
    ojson ok;
    ok["ok"] = true;
    answer(ok);
    return;
  }
  answer(failLine("unknown op " + req->Op));
}

// The agents' browser pane: a chromium of the host's own, in its own window when there is a
// display, on a profile in the desktop data folder (which sandboxed commands do not see).
void paneHub::serveWeb() {
  webHostOptions o;
  o.sock = webPaneSock();
  o.profile = (std::filesystem::path(deskDataDir()) / "agent-browser").string();
  o.program = chromium::findProgram("");
  // Without an X11 or Wayland display there is nowhere to put a window.
  o.headless = plat::getEnv("DISPLAY").empty() && plat::getEnv("WAYLAND_DISPLAY").empty();
  // Only an explicit 1 from the app is a yes. No answer within 125 s, like any other value, counts
  // as a refusal.
  o.confirm = [this](const std::string& title, const std::string& detail, const std::string& allow) {
    ojson q;
    q["t"] = "native.confirm";
    q["rid"] = 0;
    q["title"] = title;
    q["text"] = detail;
    q["yes"] = allow;
    q["no"] = "Not now";
    return h.askApp(std::move(q), std::chrono::seconds(125)).value_or(0) == 1;
  };
  o.neverAsk = [this](int64_t term) {
    // The range is checked before the cast, so a large number cannot wrap round to another tab's.
    // An unknown tab has no exemption and is asked.
    auto t = term > 0 && term <= INT32_MAX ? h.tab(static_cast<int>(term)) : nullptr;
    return t && t->NoAsk;
  };
  o.allowPath = webAllowPath();
  // The waits between tries grow from 100 ms by doubling, 200, 400, 800, 1600, and then stay at 2
  // s. The host's end breaks off the wait.
  webHost web(std::move(o));
  // The host before this one may still hold the path while it ends: it is taken once free.
  for (std::chrono::milliseconds wait(100); web.listen(); wait = std::min<std::chrono::milliseconds>(wait * 2, 2s))
    if (h.ctx.waitFor(wait)) return;
  web.serve(h.ctx);
}

void paneHub::run() {
  // Turned off, neither socket is served and the bridge is not dialled.
  if (paneOff()) return;
  h.tasks.go([self = shared_from_this()](const base::Context&) { self->serveSock(); });
  h.tasks.go([self = shared_from_this()](const base::Context&) { self->serveWeb(); });
  while (!h.ctx.done()) {
    std::string path = extSockPath();
    auto kind = plat::pathKind(path);
    if (kind == plat::PathKind::socket || kind == plat::PathKind::other) {
      auto c = cdpDial(path, [this](const cdpMsg& m) { event(m); });
      // Blocks until this connection is over, so there is one bridge session at a time. The pause
      // below then comes before the next dial.
      if (c) session(*c);
    }
    if (h.ctx.waitFor(2s)) break;
  }
}

void paneHub::session(const std::shared_ptr<cdpConn>& c) {
  // Every way out of the session goes through here. The shared state is cleared before the app is
  // told, so a hello arriving meanwhile already sees the bridge as gone.
  auto end = [&] {
    {
      std::lock_guard lk(mu);
      conn.reset();
      watchSid.clear();
      frameSid.clear();
      frameTab = 0;
      connected = false;
    }
    sendState(false, false);
    c->close("the session ended");
  };
  // Shows that the bridge answers at all before the connection is published to the other threads.
  if (!c->call("Browser.getVersion", "{}", "", 20s)) return end();
  auto att = c->call("Target.attachToTarget", R"({"targetId":"vxm-mirror-watch"})", "", 10s);
  if (!att) {
    // A bridge that cannot give its watch target is asked again only after a pause.
    (void)h.ctx.waitFor(20s);
    return end();
  }
  {
    // event() compares against watchSid, so tab and attention events are taken from here on. The
    // app's lines can use the connection from the same moment.
    std::lock_guard lk(mu);
    conn = c;
    watchSid = sidOf(*att);
    connected = true;
  }
  sendState(true, false);
  // The first list is asked for; later ones come as events and pass through the same setTabs(). A
  // failure here does not end the session.
  if (auto list = c->call("Vexmoor.mirror.tabs", "{}", "", 10s))
    if (auto raw = cdpRawMember(*list, "tabs")) setTabs(*raw);
  std::string host = std::to_string(plat::currentPid());
  for (;;) {
    std::string p = "{\"host\":";
    base::jsonQuoteTo(p, host, false);
    p += ",\"panes\":" + livePanes() + "}";
    // Repeated every 30 s while the connection lasts. Only a timeout of the poll goes round again;
    // the connection's or the host's end leaves the loop.
    c->post("Vexmoor.agent.live", p, "");
    int fds[] = {c->doneFd(), h.ctx.fd()};
    if (plat::pollReadable(fds, 30000) != -1) break;
  }
  end();
}

// Gives ids as texts, such as ["3","7"], and only for tabs whose `p` is set.
std::string paneHub::livePanes() {
  nlohmann::json ids = nlohmann::json::array();
  for (auto& t : h.tabList()) {
    std::lock_guard tl(t->mu);
    if (t->p) ids.push_back(std::to_string(t->ID));
  }
  return ids.dump();
}

// The list is used in two ways: raw for the app, and parsed for paneOf. One entry of the wrong
// shape empties the whole map, yet the app still gets the text as it came.
void paneHub::setTabs(std::string_view raw) {
  std::map<int64_t, int64_t> by;
  auto j = base::jsonParse(raw);
  bool fits = j && j->is_array();
  if (fits) {
    for (auto& e : *j) {
      if (e.is_null()) continue;
      if (!e.is_object()) {
        fits = false;
        break;
      }
      auto t = e.find("tab");
      auto p = e.find("pane");
      // A missing or null member fits the shape; the entry is then just left out of the map below.
      bool tabOk = t == e.end() || t->is_null() || t->is_number_integer();
      bool paneOk = p == e.end() || p->is_null() || p->is_string();
      if (!tabOk || !paneOk) {
        fits = false;
        break;
      }
      if (t == e.end() || !t->is_number_integer() || p == e.end() || !p->is_string()) continue;
      const std::string& ps = p->get_ref<const std::string&>();
      // Eighteen digits stay below the largest int64_t, which has nineteen, so std::stoll cannot
      // overflow. An entry with tab 8 and pane "3" maps 8 to 3, while "3a" is passed over.
      bool whole = !ps.empty() && ps.size() <= 18 &&
                   std::all_of(ps.begin(), ps.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      if (!whole) continue;
      int64_t d = std::stoll(ps);
      // Zero stands for no desk tab, so it is not a valid owner.
      if (d > 0) by[t->get<int64_t>()] = d;
    }
  }
  if (!fits) by.clear();
  {
    std::lock_guard lk(mu);
    tabs = std::string(raw);
    // Replaced as a whole, so tabs missing from the new list lose their owner.
    paneOf = std::move(by);
  }
  std::string out = "{\"t\":\"h.pane.tabs\",\"tabs\":";
  appendRaw(out, raw);
  out += "}\n";
  h.sendLine(out, std::nullopt);
}

void paneHub::event(const cdpMsg& m) {
  std::string wsid, fsid;
  int64_t ft;
  {
    // Copied out so that the rest runs without `mu`, which setTabs(), raiseAt() and resolve() each
    // take themselves.
    std::lock_guard lk(mu);
    wsid = watchSid;
    fsid = frameSid;
    ft = frameTab;
  }
  // The empty check matters: with nothing watched frameSid is empty too, and a message without a
  // session would otherwise match it.
  if (!m.sessionId.empty() && m.sessionId == fsid) {
    const char* kind = m.method == "Vexmoor.mirror.frame"    ? "h.pane.frame"
                       : m.method == "Vexmoor.mirror.action" ? "h.pane.action"
                       : m.method == "Vexmoor.mirror.page"   ? "h.pane.page"
                                                             : nullptr;
    if (!kind) return;
    // The picture passes as it came: never decoded, spliced into the line.
    // Members in the order every host line has them (by name).
    std::string out;
    // The text around the params needs at most 55 bytes, even with a tab number of 20 characters,
    // so a large picture is copied without the string growing.
    out.reserve(m.params.size() + 64);
    out += "{\"ctab\":";
    out += std::to_string(ft);
    out += ",\"p\":";
    // Absent params become null, since nothing after "p": would break the line's JSON.
    appendRaw(out, m.params.empty() ? std::string_view("null") : m.params);
    out += ",\"t\":\"";
    out += kind;
    out += "\"}\n";
    h.sendLine(out, std::nullopt);
    return;
  }
  if (!m.sessionId.empty() && m.sessionId == wsid) {
    if (m.method == "Vexmoor.mirror.tabs") {
      if (auto raw = cdpRawMember(m.params, "tabs")) setTabs(*raw);
      return;
    }
    if (m.method != "Vexmoor.mirror.attention") return;
    auto j = base::jsonParse(m.params);
    if (!j || !j->is_object()) return;
    std::string id, reason, text, why;
    int64_t ctab = 0;
    bool on = false;
    // True for a missing or null member, which leaves the text empty, and false only for a wrong
    // type; a single false drops the whole event.
    auto text_ = [&](const char* k, std::string& out) {
      auto it = j->find(k);
      if (it == j->end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    if (!text_("id", id) || !text_("reason", reason) || !text_("text", text) || !text_("why", why)) return;
    if (auto it = j->find("tab"); it != j->end() && !it->is_null()) {
      if (!it->is_number_integer()) return;
      ctab = it->get<int64_t>();
    }
    if (auto it = j->find("on"); it != j->end() && !it->is_null()) {
      if (!it->is_boolean()) return;
      on = it->get<bool>();
    }
    if (id.empty()) return;
    // The "x-" keeps the bridge's ids apart from the socket's. The desk tab is passed as 0, so
    // raiseAt() looks it up from the Chrome tab.
    if (on) (void)raiseAt("x-" + id, 0, ctab, reason, text, "", std::nullopt, false, nullptr);
    else resolve("x-" + id, why);
    return;
  }
  if (m.method == "Target.detachedFromTarget") {
    auto j = base::jsonParse(m.params);
    if (!j || !j->is_object()) return;
    auto it = j->find("sessionId");
    if (it == j->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    int64_t was;
    {
      std::lock_guard lk(mu);
      // Only the session still being watched counts. closeTab() and unwatch clear frameSid before
      // they detach, so their own detaching sends no "gone" line.
      if (frameSid.empty() || *it != frameSid) return;
      was = frameTab;
      frameSid.clear();
      frameTab = 0;
    }
    ojson g;
    g["t"] = "h.pane.gone";
    g["ctab"] = was;
    h.send(std::move(g));
  }
}

void paneHub::watch(double ctabNum, double w, double hgt) {
  auto [c, fsid] = connNow();
  if (!c) return;
  int64_t id = wholeOf(ctabNum);
  int64_t watched;
  {
    std::lock_guard lk(mu);
    // Read again together with frameTab, so that the session id and the tab compared below come
    // from the same moment.
    fsid = frameSid;
    watched = frameTab;
  }
  // The same tab keeps its session, and only the picture size is sent anew, as when the pane is
  // resized.
  if (fsid.empty() || watched != id) {
    if (!fsid.empty())
      (void)c->call("Target.detachFromTarget", "{\"sessionId\":" + nlohmann::json(fsid).dump() + "}", "", 5s);
    // Chrome tab 8 is the target "vxm-mirror-8". The old session was detached first, and a failure
    // of that is ignored.
    auto att = c->call("Target.attachToTarget", "{\"targetId\":\"vxm-mirror-" + std::to_string(id) + "\"}", "", 10s);
    if (!att) {
      {
        // The old session is already given up, so the state must say that nothing is watched; the
        // next watch then attaches afresh.
        std::lock_guard lk(mu);
        frameSid.clear();
        frameTab = 0;
      }
      paneErr(att.error().text(), id);
      return;
    }
    fsid = sidOf(*att);
    std::lock_guard lk(mu);
    frameSid = fsid;
    frameTab = id;
  }
  // Runs after the lock above is released, since the call may take up to 10 s.
  auto r = c->call("Vexmoor.mirror.screencast",
                   "{\"maxWidth\":" + numText(w) + ",\"maxHeight\":" + numText(hgt) + ",\"quality\":80}", fsid, 10s);
  if (!r) paneErr(r.error().text(), id);
}

void paneHub::closeTab(int64_t id) {
  auto [c, unused] = connNow();
  (void)unused;
  if (!c || id == 0) return;
  std::string was;
  {
    std::lock_guard lk(mu);
    // Only if the tab being closed is the one shown. The session is cleared before the tab goes,
    // so the app gets no "gone" line for a close the person asked for.
    if (frameTab == id && !frameSid.empty()) {
      was = frameSid;
      frameSid.clear();
      frameTab = 0;
    }
  }
  if (!was.empty()) c->post("Target.detachFromTarget", "{\"sessionId\":" + nlohmann::json(was).dump() + "}", "");
  auto r =
      c->call("Vexmoor.agent",
              "{\"tool\":\"tabs_close\",\"args\":{\"tab\":" + std::to_string(id) + "},\"agent\":\"person\"}", "", 8s);
  if (!r) paneErr(r.error().text(), id);
}

void paneHub::layout(const nlohmann::json& msg) {
  // Clamped before the cast, so a number beyond int lands on the edge of the range and does not
  // wrap round to another tab.
  auto t = h.tab(static_cast<int>(std::clamp<int64_t>(wholeOf(fnum(msg, "tab")), INT32_MIN, INT32_MAX)));
  if (!t) return;
  {
    std::lock_guard tl(t->mu);
    paneLayout pl;
    auto open = msg.find("open");
    // Anything but a literal true counts as closed.
    pl.open = open != msg.end() && open->is_boolean() && open->get<bool>();
    pl.frac = fnum(msg, "frac");
    pl.ctab = wholeOf(fnum(msg, "ctab"));
    t->Pane = pl;
  }
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard lk(saveMu);
    // The save already planned reads the tabs when it runs, so it will include the layout just
    // stored above.
    if (savePending) return;
    savePending = true;
    // With the last save 200 ms ago this gives 300 ms; with one 2 s ago it is negative and the
    // save does not wait.
    wait = lastSave + 500ms - std::chrono::steady_clock::now();
  }
  auto save = [self = shared_from_this(), wait](const base::Context&) {
    if (wait > std::chrono::steady_clock::duration::zero()) (void)self->h.ctx.waitFor(wait);
    {
      std::lock_guard lk(self->saveMu);
      // Cleared before the write, so a layout that arrives while the file is being written plans
      // another save and is not lost.
      self->savePending = false;
      self->lastSave = std::chrono::steady_clock::now();
    }
    self->h.saveTabs();
  };
  // When no task can be started the save runs right here, its wait included.
  if (!h.tasks.go(save)) save(h.ctx);
}

void paneHub::line(const std::string& kind, const nlohmann::json& msg) {
  if (kind == "h.pane.done") {
    auto it = msg.find("id");
    // A missing id becomes an empty one, which matches no open request.
    resolve(it != msg.end() && it->is_string() ? it->get<std::string>() : std::string(), paneDoneWhy);
    return;
  }
  if (kind == "h.pane.hello") {
    std::optional<std::string> list;
    bool up;
    std::vector<ojson> open;
    {
      // Everything the app needs to catch up is copied under one lock and sent after it is
      // released: state first, then the tab list, then the open requests.
      std::lock_guard lk(mu);
      list = tabs;
      up = connected;
      for (auto& [id, a] : attn) open.push_back(attnMsg(a));
    }
    sendState(up, true);
    if (list) {
      std::string out = "{\"t\":\"h.pane.tabs\",\"tabs\":";
      appendRaw(out, *list);
      out += "}\n";
      h.sendLine(out, std::nullopt);
    }
    for (auto& m : open) h.send(std::move(m));
    return;
  }
  if (kind == "h.pane.layout") {
    layout(msg);
    return;
  }
  if (kind == "h.pane.unwatch") {
    std::shared_ptr<cdpConn> c;
    std::string was;
    {
      std::lock_guard lk(mu);
      c = conn;
      // A moved-from string has no defined content, so it is cleared to mean that nothing is
      // watched.
      was = std::move(frameSid);
      frameSid.clear();
      frameTab = 0;
    }
    if (c && !was.empty()) c->post("Target.detachFromTarget", "{\"sessionId\":" + nlohmann::json(was).dump() + "}", "");
    return;
  }
  if (kind == "h.pane.ack") {
    auto [c, fsid] = connNow();
    if (!c || fsid.empty()) return;
    // Two different things share a name here: the "sessionId" inside the params is the number of
    // the frame being acknowledged, while `fsid` is the session the message is sent on.
    c->post("Page.screencastFrameAck", "{\"sessionId\":" + numText(fnum(msg, "frame")) + "}", fsid);
    return;
  }
  if (kind == "h.pane.input") {
    auto it = msg.find("method");
    if (it == msg.end() || !it->is_string()) return;
    const std::string& method = it->get_ref<const std::string&>();
    // Only these three input methods pass to the bridge; any other name from the app is dropped
    // without an answer.
    if (method != "Input.dispatchMouseEvent" && method != "Input.dispatchKeyEvent" && method != "Input.insertText")
      return;
    auto [c, fsid] = connNow();
    if (!c || fsid.empty()) return;
    auto p = msg.find("params");
    if (p == msg.end()) c->post(method, std::nullopt, fsid);
    else c->post(method, p->dump(), fsid);
    return;
  }
  // The bridge's slow requests run on tasks of their own, so the app's other lines never wait.
  auto self = shared_from_this();
  if (kind == "h.pane.watch") {
    // Read out before the task starts, because `msg` is only a reference and may be gone by the
    // time it runs.
    double ctab = fnum(msg, "ctab"), w = fnum(msg, "w"), hgt = fnum(msg, "h");
    h.tasks.go([self, ctab, w, hgt](const base::Context&) { self->watch(ctab, w, hgt); });
  } else if (kind == "h.pane.close") {
    int64_t id = wholeOf(fnum(msg, "ctab"));
    h.tasks.go([self, id](const base::Context&) { self->closeTab(id); });
  } else if (kind == "h.pane.raise") {
    h.tasks.go([self](const base::Context&) {
      // Looked up when the task runs, so it acts on the tab watched then, not on the one watched
      // when the line came.
      auto [c, fsid] = self->connNow();
      if (!c || fsid.empty()) return;
      if (auto r = c->call("Vexmoor.mirror.raise", "{}", fsid, 5s); !r) self->paneErr(r.error().text(), std::nullopt);
    });
  } else if (kind == "h.pane.stop") {
    h.tasks.go([self](const base::Context&) {
      // Stopping the agents needs only the connection, so it works with no tab being watched.
      auto [c, fsid] = self->connNow();
      (void)fsid;
      if (!c) return;
      if (auto r = c->call("Vexmoor.agent.stop", "{}", "", 5s); !r) self->paneErr(r.error().text(), std::nullopt);
    });
  }
}

}  // namespace

// The hub must be made as a shared_ptr: shared_from_this() throws on an object that has no shared
// owner.
std::shared_ptr<deskPanes> newPaneHub(deskHost& h) { return std::make_shared<paneHub>(h); }

}  // namespace vxm
