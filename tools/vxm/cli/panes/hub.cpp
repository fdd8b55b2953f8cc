// The pane hub of a desk host: the attention requests agents raise through the pane socket,
// each seen at once as a banner in the app, a notification, the badge and a push notice, and
// ended by Done, by the page, by time or by the asker hanging up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "agents/record.h"
#include "base/json.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "deskhost/links.h"
#include "panes/panes.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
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
  void put(const std::string& w) {
    {
      std::lock_guard lk(mu);
      if (why) return;
      why = w;
    }
    ready.signal();
  }
  std::optional<std::string> get() {
    std::lock_guard lk(mu);
    return why;
  }
};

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

ojson failLine(const std::string& text) {
  ojson j;
  j["ok"] = false;
  j["error"] = text;
  return j;
}

class paneHub : public deskPanes, public std::enable_shared_from_this<paneHub> {
 public:
  explicit paneHub(deskHost& host) : h(host) {}

  void run() override { serveSock(); }
  std::string sockPath() override {
    std::lock_guard lk(sockMu);
    return sock.empty() ? xdSockPath("pane.sock") : sock;
  }
  void line(const std::string& kind, const nlohmann::json& msg) override {
    if (kind == "h.pane.done") {
      auto it = msg.find("id");
      if (it != msg.end() && it->is_string()) resolve(it->get<std::string>(), paneDoneWhy);
      return;
    }
    if (kind == "h.pane.hello") {
      std::vector<ojson> open;
      {
        std::lock_guard lk(mu);
        for (auto& [id, a] : attn) open.push_back(attnMsg(a));
      }
      for (auto& m : open) h.send(std::move(m));
    }
  }

  /// The request with this id: the open one, or a new one. None when too many are open.
  std::optional<std::string> raiseAt(const std::string& id, int64_t tab, int64_t ctab, const std::string& reason,
                                     const std::string& text, const std::string& where,
                                     const std::optional<paneRect>& rect, bool noPush,
                                     const std::shared_ptr<paneWaiter>& waiter);
  void resolve(const std::string& id, std::string why);
  void serveSock();
  void sockConn(plat::Fd fd);

 private:
  ojson attnMsg(const paneAttn& a) {
    ojson m;
    m["t"] = "h.pane.attn";
    ojson whole = attnJSON(a);
    whole.erase("created");
    m.update(whole);
    return m;
  }
  void badge(size_t n) {
    ojson b;
    b["t"] = "native.badge";
    b["n"] = n;
    h.send(std::move(b));
  }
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
  std::mutex mu;  ///< guards attn, serial and the waiters; before the host's tab locks
  std::map<std::string, paneAttn> attn;
  int64_t serial = 0;
  std::mutex sockMu;  ///< guards sock alone: agent tabs ask for it under their own lock
  std::string sock;
  std::atomic<int> conns{0};
};

std::optional<std::string> paneHub::raiseAt(const std::string& id, int64_t tab, int64_t ctab, const std::string& reason,
                                            const std::string& text, const std::string& where,
                                            const std::optional<paneRect>& rect, bool noPush,
                                            const std::shared_ptr<paneWaiter>& waiter) {
  paneAttn made;
  size_t count = 0;
  {
    std::lock_guard lk(mu);
    if (auto it = attn.find(id); it != attn.end()) {
      if (waiter) it->second.waiters.push_back(waiter);
      return id;
    }
    if (attn.size() >= kPaneMaxOpen) return std::nullopt;
    if (tab == 0 && ctab != 0) {
      // The last agent tab whose pane shows that Chrome tab.
      for (auto& t : h.tabList()) {
        std::lock_guard tl(t->mu);
        if (t->Pane && t->Pane->open && t->Pane->ctab == ctab) tab = t->ID;
      }
    }
    made.ID = id;
    made.Tab = tab;
    made.CTab = ctab;
    made.Reason = reason;
    made.Text = paneCleanText(text);
    made.Where = paneCleanWhere(where);
    made.Rect = rect;
    made.Created =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (waiter) made.waiters.push_back(waiter);
    attn[id] = made;
    count = attn.size();
  }
  std::string title = "Vexmoor";
  if (auto t = tab > 0 ? h.tab(static_cast<int>(tab)) : nullptr) {
    std::lock_guard tl(t->mu);
    title = t->Title;
  }
  h.send(attnMsg(made));
  ojson n;
  n["t"] = "native.notify";
  n["title"] = title + " needs you";
  n["body"] = made.Text;
  h.send(std::move(n));
  badge(count);
  if (tab > 0 && !noPush) push(tab, "ask", "0\t\t" + made.Text);
  return id;
}

void paneHub::resolve(const std::string& id, std::string why) {
  paneAttn gone;
  size_t count = 0;
  {
    std::lock_guard lk(mu);
    auto it = attn.find(id);
    if (it == attn.end()) return;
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
  if (id.rfind("x-pw-", 0) == 0 && why.rfind("the page moved past", 0) == 0) {
    std::vector<std::string> same;
    {
      std::lock_guard lk(mu);
      for (auto& [oid, o] : attn) {
        if (oid.empty() || oid[0] != 'a') continue;
        // A request of no desk tab answers only the agents on its own Chrome tab.
        bool about = gone.Tab != 0 ? (o.Tab == gone.Tab || (o.CTab != 0 && o.CTab == gone.CTab))
                                   : (gone.CTab != 0 && o.CTab == gone.CTab);
        if (about) same.push_back(oid);
      }
    }
    for (auto& oid : same) resolve(oid, "resumed: " + why);
  }
  if (gone.Tab > 0) push(gone.Tab, "answer", "");
}

void paneHub::serveSock() {
  auto l = xdListen("pane.sock");
  if (!l) return;
  {
    std::lock_guard lk(sockMu);
    sock = l->path;
  }
  int lfd = l->fd.get();
  (void)plat::setNonBlocking(lfd, true);
  for (;;) {
    auto w = plat::waitIO(lfd, false, -1, -1, h.ctx.fd());
    if (!w || *w != plat::Wake::ready) break;
    auto fd = plat::unixAccept(lfd);
    if (!fd) {
      if (fd.error().is(plat::errWouldBlock)) continue;
      if (h.ctx.waitFor(50ms)) break;
      continue;
    }
    // Another user's program never gets a byte read or written.
    if (plat::peerUid(fd->get()) != plat::ownUid()) continue;
    if (conns.fetch_add(1) >= kPaneMaxConns) {
      conns.fetch_sub(1);
      continue;
    }
    auto conn = std::make_shared<plat::Fd>(std::move(*fd));
    h.tasks.go([self = shared_from_this(), conn](const base::Context&) {
      self->sockConn(std::move(*conn));
      self->conns.fetch_sub(1);
    });
  }
  (void)plat::removeFile(l->path);
}

void paneHub::sockConn(plat::Fd fd) {
  int c = fd.get();
  (void)plat::setNonBlocking(c, true);
  std::string buf;
  auto line = paneReadLine(c, buf, kPaneLineMax, kPaneFirstLineMs, h.ctx.fd());
  if (!line) return;
  auto req = paneParseReq(*line);
  if (!req) return;
  auto answer = [&](const ojson& j) { (void)paneWriteLine(c, base::jsonEncode(j) + "\n"); };
  if (req->Op == "attention") {
    std::string id;
    {
      std::lock_guard lk(mu);
      id = "a" + std::to_string(++serial);
    }
    auto waiter = std::make_shared<paneWaiter>();
    if (!raiseAt(id, req->Tab, req->CTab, "agent", req->Text, req->Where, req->Rect, req->NoPush, waiter)) {
      answer(failLine("too many open attention requests"));
      return;
    }
    ojson ok;
    ok["ok"] = true;
    ok["id"] = id;
    answer(ok);
    if (!req->Wait) return;
    auto until = req->Timeout > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(req->Timeout)
                                  : std::chrono::steady_clock::time_point::max();
    char scratch[4096];
    bool clientOpen = true;
    for (;;) {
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
          resolve(id, "timed out");
          answer(failLine("no answer in " + std::to_string(req->Timeout) + " s"));
          return;
        }
        ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      if (h.ctx.done()) return;
      std::vector<int> fds = {waiter->ready.fd(), h.ctx.fd()};
      if (clientOpen) fds.push_back(c);
      int got = plat::pollReadable(fds, ms);
      if (got == 1) return;  // the host is ending; the request is lost with it
      if (got == 2) {
        auto n = plat::recvSome(c, scratch, sizeof scratch);
        if (!n.err && n.n > 0) continue;
        if (n.err.is(plat::errWouldBlock)) continue;
        resolve(id, "the agent stopped waiting");
        return;
      }
      if (got == 0) waiter->ready.drain();
    }
  }
  if (req->Op == "done") {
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
    r["connected"] = false;
    r["attention"] = std::move(list);
    answer(r);
    return;
  }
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

}  // namespace

std::shared_ptr<deskPanes> newPaneHub(deskHost& h) { return std::make_shared<paneHub>(h); }

}  // namespace vxm
