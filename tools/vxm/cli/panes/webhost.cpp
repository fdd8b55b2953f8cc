// The browser pane's host on Linux: the agents' tabs in a chromium that the desk host starts as
// its child on the debugging pipe (never a port: a port lets any local program drive the
// browser signed in as the person), and the person's questions through the desktop app.
#include "webhost.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/rounding.h"
#include "base/tasks.h"
#include "base/text.h"
#include "chromium/chromium.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/sandbox.h"
#include "plat/signals.h"
#include "actjudge.h"
#include "actscript.h"
#include "webframes.h"
#include "webpane.h"
#include "webscript.h"

namespace vxm {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxConns = 64;
constexpr size_t kLineMax = size_t{64} << 20;
constexpr const char* kWorld = kWebAgentWorld;
constexpr auto kAskLimit = 125s;
// How long a press waits for the requests it started to show up before it answers.
constexpr auto kPressEcho = 250ms;
constexpr const char* kAsksBefore = "The agent's browser asks before this.";
// How long the end of a press waits for the page to settle before interception goes off.
constexpr auto kSettle = 10s;
// Only documents are intercepted, and only during a press: a form's submission is a document's
// request; everything else a page sends is its own.
const json kDocuments = {{"patterns", json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}}})}};

// The detail of a question about typed characters, and the count a yes to it grants.
std::string typingDetail(size_t n) {
  return "It would type " + std::to_string(n) + " characters (not shown) into this field.";
}
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}
const json& at(const json& r, const char* key) {
  static const json none;
  if (!r.is_object()) return none;
  auto it = r.find(key);
  return it == r.end() ? none : *it;
}

std::string str(const json& r, const char* key) {
  const json& v = at(r, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t whole(const json& v) {
  double d = wnum(v, 0);
  if (!std::isfinite(d) || std::fabs(d) > 9e15) return 0;
  return static_cast<int64_t>(d);
}

// The DevTools protocol on the browser's pipe: commands answered by id, events to one callback
// on the reading thread.
class pipeLink {
 public:
  using eventFn = std::function<void(const json&)>;
  pipeLink(chromium::Browser b, eventFn ev) : b_(std::move(b)), ev_(std::move(ev)) {
    reader_ = std::thread([this] { read(); });
  }
  ~pipeLink() {
    stop();
    reader_.join();
  }
  void stop() {
    if (b_.process.pid > 0 && !stopped_.exchange(true)) {
      plat::ExitStatus st;
      bool reaped = false;
      auto ended = [&] {
        for (int i = 0; i < 100 && !reaped; i++) {
          reaped = plat::tryWaitProcess(b_.process, st);
          if (!reaped) std::this_thread::sleep_for(50ms);
        }
        return reaped;
      };
      // Asked on its pipe, the browser closes as it would for a person and removes the scratch
      // folder it keeps in the temporary folder; a signal ends it without that.
      if (!post("Browser.close", json::object(), "") || !ended()) {
        plat::killGroup(b_.process.pid, plat::sigTerm);
        ended();
      }
      // Its helpers go with it: the group's number stays theirs while one of them lives.
      plat::killGroup(b_.process.pid, plat::sigKill);
      if (!reaped) (void)plat::waitProcess(b_.process);
    }
  }
  bool dead() {
    std::lock_guard lk(mu_);
    return dead_;
  }
  int pid() const { return b_.process.pid; }

  // A command whose answer nobody waits for: the reading thread sends these, and must not wait.
  bool post(const std::string& method, const json& params, const std::string& session) {
    int64_t id;
    {
      std::lock_guard lk(mu_);
      if (dead_) return false;
      id = ++next_;
    }
    json m = {{"id", id}, {"method", method}, {"params", params.is_object() ? params : json::object()}};
    if (!session.empty()) m["sessionId"] = session;
    std::lock_guard lk(wmu_);
    noteFetch(method, session);
    return chromium::sendMessage(b_.toBrowser.get(), base::jsonEncode(m, false, false));
  }
  // The sessions whose last word on interception to the browser was to turn it on, as written
  // on the pipe: what the browser itself holds, whatever the host believes.
  std::set<std::string> intercepting() {
    std::lock_guard lk(wmu_);
    return fetchOn_;
  }
  void detached(const std::string& session) {
    std::lock_guard lk(wmu_);
    fetchOn_.erase(session);
  }

  base::Result<json> call(const std::string& method, const json& params, const std::string& session,
                          std::chrono::milliseconds limit) {
    int64_t id;
    {
      std::lock_guard lk(mu_);
      if (dead_) return std::unexpected(base::newError("the agent browser ended"));
      id = ++next_;
      waits_[id] = std::nullopt;
    }
    json m = {{"id", id}, {"method", method}, {"params", params.is_object() ? params : json::object()}};
    if (!session.empty()) m["sessionId"] = session;
    bool sent;
    {
      std::lock_guard lk(wmu_);
      noteFetch(method, session);
      sent = chromium::sendMessage(b_.toBrowser.get(), base::jsonEncode(m, false, false));
    }
    std::unique_lock lk(mu_);
    if (!sent) {
      waits_.erase(id);
      return std::unexpected(base::newError("the agent browser ended"));
    }
    bool got = cv_.wait_for(lk, limit, [&] { return dead_ || waits_[id].has_value(); });
    auto answer = std::move(waits_[id]);
    waits_.erase(id);
    if (!got || !answer) {
      if (dead_) return std::unexpected(base::newError("the agent browser ended"));
      return std::unexpected(base::newError("the agent browser did not answer " + method));
    }
    if (const json& e = at(*answer, "error"); e.is_object())
      return std::unexpected(base::newError(str(e, "message").empty() ? method + " failed" : str(e, "message")));
    const json& r = at(*answer, "result");
    return r.is_object() ? r : json::object();
  }

 private:
  void noteFetch(const std::string& method, const std::string& session) {  // under wmu_
    if (method == "Fetch.enable") fetchOn_.insert(session);
    else if (method == "Fetch.disable") fetchOn_.erase(session);
  }
  void read() {
    chromium::MessageReader r;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      auto n = plat::readSome(b_.fromBrowser.get(), std::span<char>(chunk.data(), chunk.size()));
      if (n.n <= 0) break;
      std::vector<std::string> msgs;
      if (!r.feed(std::string_view(chunk.data(), static_cast<size_t>(n.n)), msgs)) break;
      for (auto& m : msgs) {
        auto j = base::jsonParse(m);
        if (!j || !j->is_object()) continue;
        if (const json& id = at(*j, "id"); id.is_number()) {
          std::lock_guard lk(mu_);
          auto it = waits_.find(id.get<int64_t>());
          if (it != waits_.end()) it->second = std::move(*j);
          cv_.notify_all();
          continue;
        }
        ev_(*j);
      }
    }
    std::lock_guard lk(mu_);
    dead_ = true;
    cv_.notify_all();
  }

  chromium::Browser b_;
  eventFn ev_;
  std::mutex mu_, wmu_;
  std::condition_variable cv_;
  std::map<int64_t, std::optional<json>> waits_;
  int64_t next_ = 0;
  std::set<std::string> fetchOn_;
  bool dead_ = false;
  std::atomic<bool> stopped_{false};
  std::thread reader_;
};

struct webTabRec {
  int64_t id = 0, term = 0;
  std::string target, session, by;
  bool loading = false;
  bool spare = false;  // the browser's first page, while no agent has taken it
  int64_t opener = 0;  // the tab whose page opened this one
  // The agents' links driving the tab, from their first op on it until they end or close it.
  std::set<int64_t> drivers;
  // A press is under way, from its input until its page settled: the documents its targets ask
  // for are looked at, and a form's submission nobody was asked about waits for the person.
  bool pressing = false;
  bool claimedNever = false;         // the pressing client said it never asks
  int holding = 0;                   // requests held for an answer
  std::vector<std::string> refused;  // what the person said no to
};

// One attached target: a tab's page, a frame of another site, a worker.
struct targetRec {
  std::string target, type;
  int64_t tab = 0;      // 0: a worker of the whole browser (a service or shared worker)
  int64_t world = 0;    // the agent script's execution context; 0: make it again
  bool driven = false;  // set up for an agent: its context events on, its new targets paused
  bool fetching = false;
  bool loading = false;                                                                 // its own document is loading
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> formNavs;  // form submissions seen
};

// The key value's code, virtual key number and what Enter types.
struct keyInfo {
  std::string code;
  int vk = 0;
  std::string text;
};

keyInfo keyOf(const std::string& key, const std::string& text) {
  static const std::map<std::string, std::pair<const char*, int>> named = {{"Enter", {"Enter", 13}},
                                                                           {"Tab", {"Tab", 9}},
                                                                           {"Escape", {"Escape", 27}},
                                                                           {"Backspace", {"Backspace", 8}},
                                                                           {"Delete", {"Delete", 46}},
                                                                           {" ", {"Space", 32}},
                                                                           {"PageUp", {"PageUp", 33}},
                                                                           {"PageDown", {"PageDown", 34}},
                                                                           {"End", {"End", 35}},
                                                                           {"Home", {"Home", 36}},
                                                                           {"ArrowLeft", {"ArrowLeft", 37}},
                                                                           {"ArrowUp", {"ArrowUp", 38}},
                                                                           {"ArrowRight", {"ArrowRight", 39}},
                                                                           {"ArrowDown", {"ArrowDown", 40}}};
  keyInfo k;
  k.text = text;
  if (auto it = named.find(key); it != named.end()) {
    k.code = it->second.first;
    k.vk = it->second.second;
    if (key == "Enter") k.text = "\r";
    return k;
  }
  if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    k.code = key;
    k.vk = 111 + std::atoi(key.c_str() + 1);
    return k;
  }
  if (key.size() == 1) {
    char c = key[0];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      k.code = std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      k.vk = std::toupper(static_cast<unsigned char>(c));
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      k.code = std::string("Digit") + c;
      k.vk = c;
    }
  }
  return k;
}

}  // namespace

struct webHost::impl : std::enable_shared_from_this<webHost::impl> {
  webHostOptions o;
  plat::Fd listener;

  std::mutex mu;  // the browser, the tabs and the person's yeses
  std::shared_ptr<pipeLink> link;
  std::map<int64_t, webTabRec> tabs;
  int64_t nextTab = 0;
  std::atomic<int> conns{0};
  actYeses yeses;

  explicit impl(webHostOptions opts) : o(std::move(opts)) {}

  // ---- the browser

  std::mutex startMu;  // one start at a time; never held by the reading thread

  // The browser, started at the first op that needs it and again after it went away. No call
  // on it is made under `mu`: its reading thread takes `mu` for every event.
  base::Result<std::shared_ptr<pipeLink>> browser() {
    std::lock_guard start(startMu);
    std::shared_ptr<pipeLink> old;
    {
      std::lock_guard lk(mu);
      if (link && !link->dead()) return link;
      old = std::move(link);
      for (auto& [id, t] : tabs) frames.forget(id);
      tabs.clear();
      sessions.clear();
      yeses = actYeses();
      nextTab = 0;
      firstPage = true;
    }
    if (old) old->stop();
    old = nullptr;
    if (o.program.empty()) return std::unexpected(base::newError(kWebNoBrowser));
    if (auto e = plat::makeFolders(o.profile, 0700)) return std::unexpected(base::newError(e.text()));
    chromium::Browser b;
    if (auto e = chromium::start(o.program, o.profile, plat::ownUid() == 0, b, o.headless, plat::sigKill))
      return std::unexpected(base::newError("the agent browser did not start: " + e.text()));
    std::weak_ptr<impl> self = weak_from_this();
    auto l = std::make_shared<pipeLink>(std::move(b), [self](const json& ev) {
      if (auto s = self.lock()) s->event(ev);
    });
    if (auto v = l->call("Browser.getVersion", nullptr, "", 60s); !v) {
      l->stop();
      return std::unexpected(base::newError("the agent browser did not start: " + v.error().text()));
    }
    {
      std::lock_guard lk(mu);
      link = l;
    }
    (void)l->call("Target.setDiscoverTargets", {{"discover", true}}, "", 10s);
    // A new tab or popup waits for its set-up, so one a press opens is looked at from its first
    // request; the blank page the browser starts with becomes the agents' first tab. What a
    // page holds within it (frames, workers) waits only while an agent drives its tab.
    (void)l->call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                  "", 10s);
    std::unique_lock lk(mu);
    attachCv.wait_for(lk, 10s, [&] { return !firstPage; });
    return l;
  }

  void event(const json& ev) {
    std::string method = str(ev, "method"), session = str(ev, "sessionId");
    const json& p = at(ev, "params");
    if (method == "Fetch.requestPaused") return paused(session, p);
    if (method == "Target.attachedToTarget") return attached(session, p);
    std::lock_guard lk(mu);
    if (method == "Target.detachedFromTarget") {
      std::string s = str(p, "sessionId");
      if (link) link->detached(s);
      std::erase_if(tabs, [&](const auto& kv) {
        if (kv.second.session != s) return false;
        yeses.forgetTab(kv.first);
        frames.forget(kv.first);
        return true;
      });
      sessions.erase(s);
      return;
    }
    if (method == "Target.targetDestroyed") {
      std::string target = str(p, "targetId");
      std::erase_if(tabs, [&](const auto& kv) {
        if (kv.second.target != target) return false;
        yeses.forgetTab(kv.first);
        frames.forget(kv.first);
        return true;
      });
      return;
    }
    auto st = sessions.find(session);
    if (st == sessions.end()) return;
    targetRec& tr = st->second;
    if (method == "Runtime.executionContextDestroyed") {
      if (whole(at(p, "executionContextId")) == tr.world) tr.world = 0;
      return;
    }
    if (method == "Runtime.executionContextsCleared") {
      tr.world = 0;
      return;
    }
    if (method == "Page.frameNavigated" && str(at(p, "frame"), "id") == tr.target) {
      tr.world = 0;
      // A yes holds on the origin it named: once the tab is elsewhere it is over.
      if (tr.type == "page") yeses.originNow(tr.tab, webOrigin(str(at(p, "frame"), "url")));
    }
    if (method == "Page.frameRequestedNavigation" && str(p, "reason").starts_with("formSubmission")) {
      std::string url = str(p, "url");
      tr.formNavs.emplace_back(url.substr(0, url.find('#')), std::chrono::steady_clock::now());
      if (tr.formNavs.size() > 16) tr.formNavs.erase(tr.formNavs.begin());
    }
    if (method == "Page.frameStartedLoading" && str(p, "frameId") == tr.target) tr.loading = true;
    if (method == "Page.frameStoppedLoading" && str(p, "frameId") == tr.target) tr.loading = false;
    for (auto& [id, t] : tabs) {
      if (t.session != session) continue;
      if (method == "Page.frameStartedLoading" && str(p, "frameId") == t.target) t.loading = true;
      if (method == "Page.frameStoppedLoading" && str(p, "frameId") == t.target) t.loading = false;
    }
    holdCv.notify_all();
  }

  // ---- every target the agents' tabs have or open

  webTabRec* tabOfTarget(const std::string& target) {
    for (auto& [id, t] : tabs)
      if (t.target == target) return &t;
    return nullptr;
  }
  bool drivenFor(int64_t tab) {
    auto it = tabs.find(tab);
    return it != tabs.end() && !it->second.drivers.empty();
  }
  // The tab whose press a target's requests belong to, 0 when no press is under way: its own,
  // or that of the tab that opened it.
  int64_t pressOf(int64_t tab) {
    auto it = tabs.find(tab);
    if (it == tabs.end()) return 0;
    if (it->second.pressing) return tab;
    auto by = tabs.find(it->second.opener);
    return it->second.opener != 0 && by != tabs.end() && by->second.pressing ? by->first : 0;
  }

  // What a driven target is given: its contexts reported (the agent's world follows them) and
  // the targets it makes paused until they are set up. A tab nobody drives runs as in a plain
  // browser.
  static void setUp(pipeLink& l, const std::string& s, const std::string& type, bool driven) {
    if (type != "page" && type != "iframe") return;
    l.post(driven ? "Runtime.enable" : "Runtime.disable", nullptr, s);
    l.post("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", driven}, {"flatten", true}}, s);
  }

  // A target the browser attached: a new page joins the tab that opened it, a frame or worker
  // the tab it belongs to. Runs on the reading thread, so it only sends; the browser handles
  // one session's commands in order, so a paused target runs only after everything before.
  void attached(const std::string& parent, const json& p) {
    std::string s = str(p, "sessionId");
    const json& info = at(p, "targetInfo");
    std::string type = str(info, "type"), target = str(info, "targetId");
    std::shared_ptr<pipeLink> l;
    bool driven = false, fetch = false;
    {
      std::lock_guard lk(mu);
      l = link;
      targetRec tr;
      tr.target = target;
      tr.type = type;
      if (type == "page") {
        webTabRec* t = tabOfTarget(target);
        if (!t) {
          webTabRec n;
          n.id = ++nextTab;
          n.target = target;
          if (webTabRec* by = tabOfTarget(str(info, "openerId"))) {
            n.opener = by->id;
            n.term = by->term;
            n.by = by->by;
            n.drivers = by->drivers;
          } else if (firstPage) {
            n.spare = true;
          }
          firstPage = false;
          t = &(tabs[n.id] = n);
        }
        t->session = s;
        tr.tab = t->id;
      } else if (auto ps = sessions.find(parent); ps != sessions.end()) {
        tr.tab = ps->second.tab;
      }
      driven = tr.driven = drivenFor(tr.tab);
      fetch = tr.fetching = (type == "page" || type == "iframe") && pressOf(tr.tab) != 0;
      sessions[s] = tr;
    }
    attachCv.notify_all();
    if (!l) return;
    if (type == "page" || type == "iframe") {
      l->post("Page.enable", nullptr, s);
      setUp(*l, s, type, driven);
    }
    if (fetch) l->post("Fetch.enable", kDocuments, s);
    if (at(p, "waitingForDebugger") == true) l->post("Runtime.runIfWaitingForDebugger", nullptr, s);
  }

  // The set-up follows the driving: a driven tab's targets as above, the rest as plain.
  void syncDriven() {
    std::shared_ptr<pipeLink> l;
    std::vector<std::pair<std::string, std::string>> on, off;
    {
      std::lock_guard lk(mu);
      l = link;
      for (auto& [s, tr] : sessions) {
        bool want = drivenFor(tr.tab);
        if (want == tr.driven) continue;
        tr.driven = want;
        (want ? on : off).emplace_back(s, tr.type);
      }
    }
    if (!l) return;
    for (auto& [s, type] : on) setUp(*l, s, type, true);
    for (auto& [s, type] : off) setUp(*l, s, type, false);
  }
  void drive(int64_t tab, int64_t conn) {
    bool changed = false;
    {
      std::lock_guard lk(mu);
      if (auto it = tabs.find(tab); it != tabs.end()) changed = it->second.drivers.insert(conn).second;
    }
    if (changed) syncDriven();
  }
  // An agent's link ended: it lets go of every tab it drove, and what it was allowed ends.
  void letGo(int64_t conn) {
    std::vector<int64_t> pressing;
    {
      std::lock_guard lk(mu);
      yeses.endRun(conn);
      yeses.endField(conn);
      for (auto& [id, t] : tabs) {
        t.drivers.erase(conn);
        if (t.drivers.empty() && t.pressing) pressing.push_back(id);
      }
    }
    for (int64_t id : pressing) endPress(id);
    syncDriven();
  }

  // ---- a press, from its input until its page settled

  // Interception goes on in every target of the tab and of the tabs it opened before the press
  // is sent, so nothing the press submits leaves before it is looked at.
  void beginPress(int64_t tab, bool claimedNever) {
    std::shared_ptr<pipeLink> l;
    std::vector<std::string> on;
    {
      std::lock_guard lk(mu);
      l = link;
      auto it = tabs.find(tab);
      if (it == tabs.end()) return;
      it->second.pressing = true;
      it->second.claimedNever = claimedNever;
      it->second.refused.clear();
      for (auto& [s, tr] : sessions)
        if ((tr.type == "page" || tr.type == "iframe") && !tr.fetching && pressOf(tr.tab) == tab) {
          tr.fetching = true;
          on.push_back(s);
        }
    }
    if (!l) return;
    for (const std::string& s : on) (void)l->call("Fetch.enable", kDocuments, s, 5s);
  }
  // After the press: its questions answered and its page settled, interception goes off. The
  // person's answers are the press's: the first no is the op's error.
  base::Error endPress(int64_t tab) {
    std::shared_ptr<pipeLink> l;
    std::vector<std::string> off;
    std::string no;
    {
      std::unique_lock lk(mu);
      // Busy while a question is open or any document of the press loads: the page's, a
      // frame's of another site, a popup's.
      auto busy = [&] {
        auto it = tabs.find(tab);
        if (it == tabs.end()) return false;
        if (it->second.holding > 0 || it->second.loading) return true;
        return std::any_of(sessions.begin(), sessions.end(),
                           [&](const auto& kv) { return kv.second.loading && pressOf(kv.second.tab) == tab; });
      };
      // A press that moves the page starts loading, or asks, within a moment.
      holdCv.wait_for(lk, kPressEcho, busy);
      auto asking = [&] {
        auto it = tabs.find(tab);
        return it != tabs.end() && it->second.holding > 0;
      };
      auto until = std::chrono::steady_clock::now() + kSettle;
      while (busy()) {
        if (asking()) {
          // A question waits for the person however long the page takes.
          holdCv.wait_for(lk, kAskLimit + 10s, [&] { return !asking(); });
          until = std::chrono::steady_clock::now() + kSettle;
          continue;
        }
        if (!holdCv.wait_until(lk, until, [&] { return !busy() || asking(); })) break;
      }
      l = link;
      if (auto it = tabs.find(tab); it != tabs.end()) {
        it->second.pressing = false;
        if (!it->second.refused.empty()) no = it->second.refused.front();
        it->second.refused.clear();
      }
      yeses.endPress(tab);
      for (auto& [s, tr] : sessions)
        if (tr.fetching && pressOf(tr.tab) == 0) {
          tr.fetching = false;
          off.push_back(s);
        }
    }
    if (l)
      for (const std::string& s : off) l->post("Fetch.disable", nullptr, s);
    if (!no.empty()) return base::newError(no);
    return {};
  }

  // A document a target asked for during a press, paused before it left: a form's submission
  // the person did not allow with the press waits for them; every other request goes on. Runs
  // on the reading thread, so it sends without waiting for answers.
  void paused(const std::string& session, const json& p) {
    std::string id = str(p, "requestId");
    const json& req = at(p, "request");
    std::string method = str(req, "method"), url = str(req, "url");
    std::string bare = url.substr(0, url.find('#')), origin = webOrigin(url);
    std::shared_ptr<pipeLink> l;
    actVerdict v = actVerdict::go;
    webTabRec held;
    bool inFrame = false;
    {
      std::lock_guard lk(mu);
      l = link;
      auto st = sessions.find(session);
      int64_t press = st == sessions.end() ? 0 : pressOf(st->second.tab);
      inFrame = st != sessions.end() && st->second.type == "iframe";
      if (press != 0) {
        // The page's own word that this is a form's, from any target of the press.
        bool reported = false;
        auto now = std::chrono::steady_clock::now();
        for (auto& [s, tr] : sessions) {
          if (pressOf(tr.tab) != press) continue;
          std::erase_if(tr.formNavs, [&](const auto& f) { return now - f.second > 30s; });
          auto f = std::find_if(tr.formNavs.begin(), tr.formNavs.end(), [&](const auto& f) { return f.first == bare; });
          if (f != tr.formNavs.end() && !reported) {
            reported = true;
            tr.formNavs.erase(f);
          }
        }
        webTabRec& t = tabs[press];
        if (formSubmission(method, reported) && !yeses.pressCovers(press, origin)) {
          v = actVerdictOf("submit", noask(t), t.claimedNever);
          if (v != actVerdict::go) {
            t.holding++;
            held = t;
          }
        }
      }
    }
    if (!l) return;
    if (v == actVerdict::go) {
      l->post("Fetch.continueRequest", {{"requestId", id}}, session);
      return;
    }
    // A stopped navigation leaves the page as it was.
    json stopped = {{"requestId", id}, {"errorReason", "Aborted"}};
    std::string what = method;
    for (char& c : what) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The question names where it goes, never what it carries: no query, no body.
    std::string element = what + " " + url.substr(0, url.find_first_of("?#"));
    auto done = [l, session, id, stopped](bool ok) {
      if (ok) l->post("Fetch.continueRequest", {{"requestId", id}}, session);
      else l->post("Fetch.failRequest", stopped, session);
    };
    if (v == actVerdict::refuse) {
      done(false);
      return held1(held.id, base::newError(webNotDone(webKindWords("submit") + " on " + origin, element)));
    }
    bool asking = askers.go([this, held, element, origin, inFrame, done](const base::Context&) {
      base::Error no = ask(held, "submit", element,
                           "The press sends this form; nothing of it is sent until you allow it.", origin, inFrame);
      done(!no);
      held1(held.id, no);
    });
    if (!asking) {
      done(false);
      held1(held.id, base::newError("the agent browser is closing"));
    }
  }
  // A held request was answered.
  void held1(int64_t tab, const base::Error& no) {
    {
      std::lock_guard lk(mu);
      if (auto it = tabs.find(tab); it != tabs.end()) {
        it->second.holding--;
        if (no) it->second.refused.push_back(no.text());
      }
    }
    holdCv.notify_all();
  }

  std::condition_variable holdCv, attachCv;
  bool firstPage = true;
  std::map<std::string, targetRec> sessions;  // every attached target, by its session
  // What the agent reads and the refs it uses span every frame of the tab.
  webFrames frames{[this](const std::string& method, const json& params, const std::string& session,
                          std::chrono::milliseconds limit) -> base::Result<json> {
                     std::shared_ptr<pipeLink> l;
                     {
                       std::lock_guard lk(mu);
                       l = link;
                     }
                     if (!l) return std::unexpected(base::newError("the agent browser ended"));
                     return l->call(method, params, session, limit);
                   },
                   [this](int64_t tab) {
                     std::vector<webFrames::target> out;
                     std::lock_guard lk(mu);
                     auto it = tabs.find(tab);
                     if (it == tabs.end() || it->second.session.empty()) return out;
                     out.push_back({it->second.session, it->second.target});
                     for (auto& [s, tr] : sessions)
                       if (tr.tab == tab && tr.type == "iframe") out.push_back({s, tr.target});
                     return out;
                   }};
  int64_t nextConn = 0;

  // A tab, once its page is attached.
  base::Result<webTabRec> tabFor(const json& req) {
    auto b = browser();
    if (!b) return std::unexpected(b.error());
    int64_t id = whole(at(req, "tab"));
    std::unique_lock lk(mu);
    attachCv.wait_for(lk, 10s, [&] {
      auto it = tabs.find(id);
      return it == tabs.end() || !it->second.session.empty();
    });
    auto it = tabs.find(id);
    if (it == tabs.end() || it->second.spare) return std::unexpected(base::newError("no tab " + std::to_string(id)));
    if (it->second.session.empty())
      return std::unexpected(base::newError("the agent browser did not attach tab " + std::to_string(id)));
    return it->second;
  }

  base::Result<json> send(const webTabRec& t, const std::string& method, const json& params,
                          std::chrono::milliseconds limit = 10s) {
    std::shared_ptr<pipeLink> l;
    {
      std::lock_guard lk(mu);
      l = link;
    }
    if (!l) return std::unexpected(base::newError("the agent browser ended"));
    return l->call(method, params, t.session, limit);
  }

  // Runs a script body in the agent's own world of a target's page (the tab's own page when
  // `session` is empty); its value as JSON text.
  base::Result<std::string> eval(const webTabRec& tab, const std::string& js, std::string session = "") {
    if (session.empty())
      if (auto whole = frames.run(tab.id, js)) return std::move(*whole);
    if (session.empty()) session = tab.session;
    std::string expr = std::string(kWebAgentScript) + ";(function(){try{const v=(function(){\n" + js +
                       "\n})();return JSON.stringify(v===undefined?null:v);}catch(e){return '';}})()";
    std::shared_ptr<pipeLink> l;
    {
      std::lock_guard lk(mu);
      l = link;
    }
    if (!l) return std::unexpected(base::newError("the agent browser ended"));
    for (int attempt = 0; attempt < 2; attempt++) {
      int64_t world = 0;
      std::string frame;
      {
        std::lock_guard lk(mu);
        auto it = sessions.find(session);
        if (it == sessions.end()) return std::unexpected(base::newError("the page went away"));
        world = it->second.world;
        frame = it->second.target;
      }
      if (world == 0) {
        auto w = l->call("Page.createIsolatedWorld", {{"frameId", frame}, {"worldName", kWorld}}, session, 10s);
        if (!w) return std::unexpected(w.error());
        world = whole(at(*w, "executionContextId"));
        std::lock_guard lk(mu);
        if (auto it = sessions.find(session); it != sessions.end()) it->second.world = world;
      }
      auto r = l->call("Runtime.evaluate", {{"expression", expr}, {"contextId", world}, {"returnByValue", true}},
                       session, 30s);
      if (!r) {
        // The page moved on since the world was made.
        std::lock_guard lk(mu);
        if (auto it = sessions.find(session); it != sessions.end()) it->second.world = 0;
        continue;
      }
      return str(at(*r, "result"), "value");
    }
    return std::string();
  }

  // A closed shadow root keeps its focus from every script, ours too; the browser's own view of
  // the node reaches into it. The element answer of what has the focus there, if anything.
  std::optional<json> closedFocus(const std::string& session) {
    std::shared_ptr<pipeLink> l;
    int64_t world = 0;
    {
      std::lock_guard lk(mu);
      l = link;
      auto it = sessions.find(session);
      if (it != sessions.end()) world = it->second.world;
    }
    if (!l || world == 0) return std::nullopt;
    const std::string group = "vxm-focus";
    struct release {
      pipeLink& l;
      const std::string& session;
      ~release() { l.post("Runtime.releaseObjectGroup", {{"objectGroup", "vxm-focus"}}, session); }
    } done{*l, session};
    auto r =
        l->call("Runtime.evaluate",
                {{"expression", "__vxmAgent.activeEl()"}, {"contextId", world}, {"objectGroup", group}}, session, 10s);
    std::string obj = r ? str(at(*r, "result"), "objectId") : std::string();
    bool moved = false;
    for (int i = 0; i < 16 && !obj.empty(); i++) {
      auto d = l->call("DOM.describeNode", {{"objectId", obj}, {"depth", 1}, {"pierce", true}}, session, 10s);
      if (!d) break;
      json root;
      const json& roots = at(at(*d, "node"), "shadowRoots");
      if (roots.is_array())
        for (const json& sr : roots)
          if (str(sr, "shadowRootType") == "closed") root = at(sr, "backendNodeId");
      if (!root.is_number()) break;
      auto rr = l->call("DOM.resolveNode",
                        {{"backendNodeId", root}, {"executionContextId", world}, {"objectGroup", group}}, session, 10s);
      std::string rootObj = rr ? str(at(*rr, "object"), "objectId") : std::string();
      if (rootObj.empty()) break;
      auto a = l->call("Runtime.callFunctionOn",
                       {{"objectId", rootObj},
                        {"functionDeclaration", "function(){ return this.activeElement; }"},
                        {"objectGroup", group}},
                       session, 10s);
      std::string next = a ? str(at(*a, "result"), "objectId") : std::string();
      if (next.empty()) break;
      obj = next;
      moved = true;
    }
    if (!moved) return std::nullopt;
    auto v =
        l->call("Runtime.callFunctionOn",
                {{"objectId", obj}, {"functionDeclaration", kClosedFieldFn}, {"returnByValue", true}}, session, 10s);
    auto j = v ? base::jsonParse(str(at(*v, "result"), "value")) : std::unexpected(base::newError(""));
    if (!j || !j->is_object()) return std::nullopt;
    return *j;
  }

  // The focused element where it lives: through shadow roots and frames of the same site in the
  // page, and in the frame of another site that has the focus (its own target). A focus in a
  // frame that cannot be read counts as an embedded frame's field. The session it is in.
  std::pair<json, std::string> focusedIn(const webTabRec& t) {
    json el = element(t, "__vxmAgent.focused()");
    if (str(el, "frame") != "cross") {
      if (str(el, "secret").empty())
        if (auto inner = closedFocus(t.session)) return {*inner, t.session};
      return {el, t.session};
    }
    std::vector<std::string> frames;
    {
      std::lock_guard lk(mu);
      for (auto& [s, tr] : sessions)
        if (tr.tab == t.id && tr.type == "iframe") frames.push_back(s);
    }
    for (const std::string& s : frames) {
      auto v = eval(t, "return {has: document.hasFocus(), el: __vxmAgent.focused()};", s);
      auto j = v ? base::jsonParse(*v) : std::unexpected(base::newError(""));
      if (!j || !j->is_object() || at(*j, "has") != true) continue;
      const json& inner = at(*j, "el");
      if (inner.is_object() && str(inner, "frame") != "cross") return {inner, s};
    }
    el["secret"] = "frame";
    return {el, t.session};
  }

  // ---- the rules, kept here too: an agent can reach this socket without its tools server

  bool noask(const webTabRec& t) { return o.neverAsk && o.neverAsk(t.term); }

  base::Error siteCheck(const webTabRec* t, int64_t term, const std::string& url, bool claimed) {
    std::string origin = webOrigin(url);
    if (origin == "about:blank") return {};
    if (!origin.starts_with("http")) return base::newError("the agent browser does not open " + origin + " pages");
    // Never-ask opens every site, whichever side has it; nothing is remembered.
    if (webLoopback(origin) || claimed || (o.neverAsk && o.neverAsk(t ? t->term : term))) return {};
    if (!o.allowPath.empty())
      if (auto raw = base::readRegularFile(o.allowPath, size_t{16} << 20); raw && webAllowRead(*raw).count(origin))
        return {};
    return base::newError("declined: the person did not allow " + origin);
  }
  std::string originOf(const webTabRec& t) {
    auto l = browser();
    if (!l) return "about:blank";
    auto info = (*l)->call("Target.getTargetInfo", {{"targetId", t.target}}, "", 5s);
    return webOrigin(info ? str(at(*info, "targetInfo"), "url") : std::string());
  }
  base::Error siteOf(const webTabRec& t, bool claimed) {
    auto l = browser();
    if (!l) return l.error();
    auto info = (*l)->call("Target.getTargetInfo", {{"targetId", t.target}}, "", 5s);
    if (!info) return info.error();
    return siteCheck(&t, 0, str(at(*info, "targetInfo"), "url"), claimed);
  }

  // The person's question in the host's own words, naming the site that gets it, and the tab's
  // when the act happens inside a frame of another site. Only these let anything through: a
  // "confirm" op carries whatever its sender wrote, so its yes grants nothing.
  base::Error ask(const webTabRec& t, const std::string& kind, const std::string& element, const std::string& detail,
                  const std::string& origin, bool inFrame = true) {
    std::string words = webKindWords(kind), by, where = origin;
    {
      std::lock_guard lk(mu);
      auto it = tabs.find(t.id);
      by = it == tabs.end() || it->second.by.empty() ? std::string("An agent") : it->second.by;
    }
    if (inFrame)
      if (std::string page = originOf(t); page != origin) where += ", inside a page of " + page;
    if (o.confirm &&
        o.confirm(by + " wants to " + words + " on " + where, cutText(element, 120) + "\n\n" + detail, "Allow"))
      return {};
    return base::newError(webDeclined(words, element));
  }
  // An act of `kind` goes, is refused, or goes once the person says yes; `asked` tells which.
  base::Error judge(const webTabRec& t, bool claimed, const std::string& kind, const std::string& element,
                    const std::string& detail, const std::string& origin, bool* asked = nullptr) {
    if (asked) *asked = false;
    switch (actVerdictOf(kind, noask(t), claimed)) {
      case actVerdict::go: return {};
      case actVerdict::refuse: return base::newError(webNotDone(webKindWords(kind), element));
      case actVerdict::ask: break;
    }
    if (asked) *asked = true;
    return ask(t, kind, element, detail, origin);
  }

  // The field that has the focus, where it lives, its whole value now and the origin of its
  // document: what typing into it gives to whom.
  struct focusField {
    json el;
    std::string session, value, origin;
    std::vector<formField> form;  // the text fields of its form, in order
    size_t self = SIZE_MAX;       // which of them it is
    // What a yes to typing into it is bound to.
    std::string name() const { return session + "\n" + str(el, "ref") + "\n" + describe(el); }
  };
  focusField field(const webTabRec& t) {
    auto [el, s] = focusedIn(t);
    focusField f{el, s, str(el, "value"), str(el, "origin")};
    if (!el.contains("value")) {
      auto v = eval(t, "return __vxmAgent.fieldNow();", s);
      auto j = v ? base::jsonParse(*v) : std::unexpected(base::newError(""));
      if (j && j->is_object()) {
        f.value = str(*j, "value");
        f.origin = str(*j, "origin");
        formOfField(*j, f);
      }
    }
    f.el.erase("value");
    f.origin = siteOfDoc(t, f.origin);
    return f;
  }
  // The text fields of a field's form as the page script gave them.
  static void formOfField(const json& j, focusField& f) {
    if (const json& form = at(j, "form"); form.is_array())
      for (const json& p : form) f.form.push_back({str(p, "value"), static_cast<int>(whole(at(p, "max")))});
    if (int64_t i = whole(at(j, "self")); i >= 0 && static_cast<size_t>(i) < f.form.size())
      f.self = static_cast<size_t>(i);
  }
  // The origin a page script gave for an element's document, as the allow list writes it; the
  // tab's when the document has none of its own.
  std::string siteOfDoc(const webTabRec& t, const std::string& origin) {
    return origin.empty() || origin == "null" ? originOf(t) : webOrigin(origin);
  }
  // Whether a password field anywhere in the tab holds a value, whoever filled it.
  bool passwordHeld(const webTabRec& t) {
    std::vector<std::string> docs;
    {
      std::lock_guard lk(mu);
      for (auto& [s, tr] : sessions)
        if (tr.tab == t.id && (tr.type == "page" || tr.type == "iframe")) docs.push_back(s);
    }
    return std::any_of(docs.begin(), docs.end(), [&](const std::string& s) {
      auto v = eval(t, "return __vxmAgent.heldPassword();", s);
      return v && *v == "true";
    });
  }
  static std::string pressDetail(const std::string& kind, const std::string& origin) {
    if (kind == "password") return "The page holds a password; pressing it may send it to " + origin + ".";
    return "Pressing it may " + kind + " on " + origin + ".";
  }
  // A press the person allowed: the forms it submits to that origin go until it is over.
  void allowPress(int64_t tab, const std::string& origin) {
    std::lock_guard lk(mu);
    yeses.grantPress(tab, origin);
  }
  void endRun(int64_t conn) {
    std::lock_guard lk(mu);
    yeses.endRun(conn);
  }
  void endField(int64_t conn) {
    std::lock_guard lk(mu);
    yeses.endField(conn);
  }
  // Typing `text` (`chars` characters) into the focused field, judged on what the field is and
  // what its value and its form's become, before any of it is in. A yes covers the link's later
  // typing into that field, so a value typed a key at a time is asked about once.
  base::Error typing(const webTabRec& t, bool claimed, const focusField& f, const std::string& text, size_t chars,
                     int64_t conn) {
    std::string name = f.name();
    {
      std::lock_guard lk(mu);
      if (yeses.fieldCovered(conn, t.id, f.origin, name)) return {};
    }
    std::string kind = typingKind(str(f.el, "secret"), f.value, text, f.form, f.self);
    bool yes = false;
    if (auto e = judge(t, claimed, kind, describe(f.el), typingDetail(chars), f.origin, &yes)) return e;
    if (yes) {
      std::lock_guard lk(mu);
      yeses.grantField(conn, t.id, f.origin, name);
    }
    return {};
  }

  // An element answer of the page script, or an empty one.
  json element(const webTabRec& t, const std::string& call, const std::string& session = "") {
    auto v = eval(t, "return " + call + ";", session);
    if (!v) return json::object();
    auto j = base::jsonParse(*v);
    return j && j->is_object() ? *j : json::object();
  }
  static std::string describe(const json& el) { return str(el, "role") + " " + base::quote(str(el, "name")); }

  // Only the page calls of the browser tools run: a script of any other form could press or
  // type anything past the rules.
  struct pageCall {
    std::string name;
    json args;
  };
  static base::Result<pageCall> checkScript(const std::string& js) {
    auto refuse = [] { return std::unexpected(base::newError("the browser pane runs only its own page calls")); };
    if (js == "return document.readyState;") return pageCall{"readyState", json::array()};
    const std::string waitHead = "return document.body ? document.body.innerText.includes(", waitTail = ") : false;";
    if (js.starts_with(waitHead) && js.ends_with(waitTail) && js.size() >= waitHead.size() + waitTail.size()) {
      auto a = base::jsonParse(js.substr(waitHead.size(), js.size() - waitHead.size() - waitTail.size()));
      if (a && a->is_string()) return pageCall{"wait", json::array({*a})};
      return refuse();
    }
    const std::string scroll = std::string("return ") + kWebScrollScript;
    if (js.starts_with(scroll) && js.ends_with(");")) {
      auto a = base::jsonParse("[" + js.substr(scroll.size(), js.size() - scroll.size() - 2) + "]");
      if (a && a->is_array() && a->size() == 4 &&
          std::all_of(a->begin(), a->end(), [](const json& v) { return v.is_number(); }))
        return pageCall{"scroll", *a};
      return refuse();
    }
    const std::string head = "return __vxmAgent.";
    if (!js.starts_with(head) || !js.ends_with(");")) return refuse();
    size_t open = js.find('(', head.size());
    if (open == std::string::npos) return refuse();
    std::string name = js.substr(head.size(), open - head.size());
    static const char* const names[] = {"read",  "find",     "text",     "point",     "at",          "focused",
                                        "focus", "describe", "setValue", "highlight", "unhighlight", "sensitiveEnter"};
    if (std::find(std::begin(names), std::end(names), name) == std::end(names)) return refuse();
    std::string args = js.substr(open + 1, js.size() - open - 3);
    if (name == "point" && args.ends_with(", 'scroll'")) args = args.substr(0, args.size() - 10) + ",\"scroll\"";
    auto a = base::jsonParse("[" + args + "]");
    if (!a || !a->is_array()) return refuse();
    return pageCall{name, *a};
  }

  // ---- the ops

  base::Result<json> op(const std::string& name, const json& req, int64_t conn) {
    // The host asks before every sensitive action itself, so a tools server need not; the
    // tools server of a desk tab hears whether that tab runs under never-ask, as the host
    // judges it, so neither side asks where the other would not.
    if (name == "hello") {
      int64_t term = whole(at(req, "term"));
      return json{{"asks", true}, {"noask", term != 0 && o.neverAsk && o.neverAsk(term)}};
    }
    // A client that says it never asks is under never-ask as a tab of the person's is.
    bool claimed = at(req, "noask") == true;
    // A run of keys is one act: anything else the link does ends it. A yes to a field lasts
    // while the link only reads, or types into that field.
    if (name != "key") endRun(conn);
    if (name == "click" || name == "nav" || name == "open" || name == "close" ||
        (name == "eval" && str(req, "js").starts_with("return __vxmAgent.setValue(")))
      endField(conn);
    if (name == "lent") return json{{"origin", ""}};
    if (name == "confirm")
      return json{{"ok", o.confirm && o.confirm(str(req, "title"), str(req, "detail"), str(req, "allow"))}};
    auto b = browser();
    if (!b) return std::unexpected(b.error());
    if (name == "tabs") {
      json list = json::array();
      std::vector<webTabRec> all;
      {
        std::lock_guard lk(mu);
        for (auto& [id, t] : tabs)
          if (!t.spare) all.push_back(t);
      }
      for (auto& t : all) {
        auto info = (*b)->call("Target.getTargetInfo", {{"targetId", t.target}}, "", 5s);
        const json& ti = info ? at(*info, "targetInfo") : json();
        list.push_back({{"tab", t.id},
                        {"term", t.term},
                        {"url", str(ti, "url")},
                        {"title", str(ti, "title")},
                        {"loading", t.loading},
                        {"by", t.by}});
      }
      return json{{"tabs", list}};
    }
    if (name == "open") {
      if (auto e = siteCheck(nullptr, whole(at(req, "term")), str(req, "url"), claimed)) return std::unexpected(e);
      return open(*b, req, conn);
    }
    auto t = tabFor(req);
    if (!t) return std::unexpected(t.error());
    // From its first act on the tab the agent drives it, until its link ends or it closes it.
    if (name != "state" && name != "close") drive(t->id, conn);
    if (name == "nav") {
      std::string url = str(req, "url");
      if (url != "back" && url != "forward" && url != "reload")
        if (auto e = siteCheck(&*t, 0, url, claimed)) return std::unexpected(e);
      return nav(*t, url);
    }
    // What the agent reads or does happens only on a site it may use.
    // The ring without an element shows what "state" tells anyway, so it needs no site.
    std::string js = name == "eval" ? str(req, "js") : std::string();
    bool quiet = name == "state" || name == "close" || name == "drive" || js == "return document.readyState;" ||
                 js == "return __vxmAgent.unhighlight();" || js.starts_with("return __vxmAgent.highlight(\"\", ");
    if (!quiet)
      if (auto e = siteOf(*t, claimed)) return std::unexpected(e);
    if (name == "state") {
      auto info = (*b)->call("Target.getTargetInfo", {{"targetId", t->target}}, "", 5s);
      if (!info) return std::unexpected(info.error());
      const json& ti = at(*info, "targetInfo");
      std::lock_guard lk(mu);
      auto it = tabs.find(t->id);
      return json{
          {"url", str(ti, "url")}, {"title", str(ti, "title")}, {"loading", it != tabs.end() && it->second.loading}};
    }
    if (name == "eval") {
      auto call = checkScript(str(req, "js"));
      if (!call) return std::unexpected(call.error());
      if (call->name == "setValue" && call->args.size() == 2) {
        std::string ref = base::jsonEncode(call->args[0], false, false);
        json el = element(*t, "__vxmAgent.describe(" + ref + ")");
        focusField f{el};
        formOfField(element(*t, "__vxmAgent.formOf(" + ref + ")"), f);
        std::string kind = typingKind(str(el, "secret"), "", mcpVal(call->args[1]), f.form, f.self);
        if (auto e = judge(*t, claimed, kind, describe(el), "It would fill this field (value not shown).",
                           siteOfDoc(*t, str(el, "origin"))))
          return std::unexpected(e);
      }
      auto v = eval(*t, str(req, "js"));
      if (!v) return std::unexpected(v.error());
      return json{{"json", *v}};
    }
    if (name == "close") {
      auto r = (*b)->call("Target.closeTarget", {{"targetId", t->target}}, "", 5s);
      if (!r) return std::unexpected(r.error());
      {
        std::lock_guard lk(mu);
        tabs.erase(t->id);
        yeses.forgetTab(t->id);
        frames.forget(t->id);
      }
      syncDriven();
      return json::object();
    }
    if (name == "click") return click(*t, req, claimed);
    if (name == "text") {
      std::string text = str(req, "text");
      // Judged on what the field holds once the text is in: a card typed in pieces is a card.
      focusField f = field(*t);
      if (auto e = typing(*t, claimed, f, text, codePoints(text), conn)) return std::unexpected(e);
      auto r = send(*t, "Input.insertText", {{"text", text}});
      if (!r) return std::unexpected(r.error());
      return json::object();
    }
    if (name == "key") return key(*t, req, conn, claimed);
    if (name == "shot") return shot(*t, req);
    if (name == "point") {
      if (o.headless) return json{{"shown", false}};
      (void)eval(*t, "return __vxmAgent.pointer(" + base::jsonEncode(json(wnum(at(req, "x"), 0))) + "," +
                         base::jsonEncode(json(wnum(at(req, "y"), 0))) + "," +
                         base::jsonEncode(json(str(req, "label")), false, false) + ");");
      return json{{"shown", true}};
    }
    if (name == "drive") {
      std::string by = cutText(str(req, "agent"), 60);
      {
        std::lock_guard lk(mu);
        if (auto it = tabs.find(t->id); it != tabs.end()) it->second.by = by;
      }
      // The person sees which agent drives the tab; a headless browser has nobody to show it to.
      if (!o.headless) (void)eval(*t, "return __vxmAgent.driver(" + base::jsonEncode(json(by), false, false) + ");");
      return json::object();
    }
    return std::unexpected(base::newError("unknown op " + name));
  }

  base::Result<json> open(const std::shared_ptr<pipeLink>& b, const json& req, int64_t conn) {
    std::string target;
    {
      std::lock_guard lk(mu);
      for (auto& [id, t] : tabs)
        if (t.spare) {
          t.spare = false;
          target = t.target;
          break;
        }
    }
    if (target.empty()) {
      auto made = b->call("Target.createTarget", {{"url", "about:blank"}}, "", 10s);
      if (!made) return std::unexpected(made.error());
      target = str(*made, "targetId");
    }
    int64_t id = 0;
    {
      // Its page is attached before or after the answer: it is the agent's tab, not the person's.
      std::unique_lock lk(mu);
      attachCv.wait_for(lk, 10s, [&] { return tabOfTarget(target) != nullptr; });
      webTabRec* t = tabOfTarget(target);
      if (!t) return std::unexpected(base::newError("the agent browser did not attach its new tab"));
      t->term = whole(at(req, "term"));
      t->by = cutText(str(req, "agent"), 60);
      t->opener = 0;
      id = t->id;
    }
    drive(id, conn);
    auto ready = tabFor({{"tab", id}});
    if (!ready) return std::unexpected(ready.error());
    if (std::string url = str(req, "url"); !url.empty())
      if (auto moved = nav(*ready, url); !moved) return std::unexpected(moved.error());
    return json{{"tab", id}};
  }

  void setLoading(int64_t id, bool on) {
    std::lock_guard lk(mu);
    if (auto it = tabs.find(id); it != tabs.end()) it->second.loading = on;
  }

  // A load in the tab's state from the request on; a move within the document loads nothing,
  // and a step in the history learns it from the browser's events.
  base::Result<json> nav(const webTabRec& t, const std::string& url) {
    base::Result<json> r = json::object();
    if (url == "reload") {
      setLoading(t.id, true);
      r = send(t, "Page.reload", nullptr);
    } else if (url == "back" || url == "forward") {
      auto h = send(t, "Page.getNavigationHistory", nullptr);
      if (!h) return h;
      int64_t cur = whole(at(*h, "currentIndex")) + (url == "back" ? -1 : 1);
      const json& entries = at(*h, "entries");
      if (!entries.is_array() || cur < 0 || cur >= static_cast<int64_t>(entries.size())) return json::object();
      r = send(t, "Page.navigateToHistoryEntry", {{"entryId", entries[static_cast<size_t>(cur)]["id"]}});
    } else {
      setLoading(t.id, true);
      r = send(t, "Page.navigate", {{"url", url}});
      if (r && str(*r, "loaderId").empty()) setLoading(t.id, false);
      if (r)
        if (std::string e = str(*r, "errorText"); !e.empty()) return std::unexpected(base::newError(e));
    }
    if (!r) {
      setLoading(t.id, false);
      return r;
    }
    return json::object();
  }

  // A press's interception, ended however the press ends.
  struct pressScope {
    impl* p;
    int64_t tab;
    bool open = false;
    base::Error end() {
      if (!open) return {};
      open = false;
      return p->endPress(tab);
    }
    ~pressScope() { (void)end(); }
  };

  base::Result<json> click(const webTabRec& t, const json& req, bool claimed) {
    double x = wnum(at(req, "x"), 0), y = wnum(at(req, "y"), 0);
    json el = element(t, "__vxmAgent.at(" + gnum(x) + "," + gnum(y) + ")");
    // Named for the site whose document holds what is pressed, in a frame of another site too.
    std::string origin = siteOfDoc(t, str(el, "origin"));
    // A click into a field only puts the focus there, whatever the page holds.
    std::string kind = at(el, "field") == true ? std::string() : pressKind(str(el, "sensitive"), passwordHeld(t));
    bool asked = false;
    if (auto e = judge(t, claimed, kind, describe(el), pressDetail(kind, origin), origin, &asked))
      return std::unexpected(e);
    if (asked) allowPress(t.id, origin);
    std::string button = str(req, "button");
    if (button != "right" && button != "middle") button = "left";
    int64_t clicks = std::clamp<int64_t>(whole(at(req, "clicks")), 1, 3);
    pressScope press{this, t.id};
    beginPress(t.id, claimed);
    press.open = true;
    if (auto r = send(t, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}); !r) return r;
    for (int64_t i = 1; i <= clicks; i++)
      for (const char* type : {"mousePressed", "mouseReleased"})
        if (auto r = send(t, "Input.dispatchMouseEvent",
                          {{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"clickCount", i}});
            !r)
          return r;
    if (auto no = press.end()) return std::unexpected(no);
    return json::object();
  }

  base::Result<json> key(const webTabRec& t, const json& req, int64_t conn, bool claimed) {
    std::string k = str(req, "key");
    int64_t mods = whole(at(req, "mods"));
    keyInfo info = keyOf(k, str(req, "text"));
    // With ctrl, alt or meta held the key is a command, and types nothing.
    std::string text = (mods & 7) ? std::string() : info.text;
    bool types = !text.empty() && text != "\r";
    if (!types) endRun(conn);
    focusField f = field(t);
    std::string role = str(f.el, "role");
    // Enter presses what has the focus or submits its form; Space presses a button, and types
    // into anything else.
    bool pressing = k == "Enter" || (k == " " && (role == "button" || role == "link" || role == "checkbox" ||
                                                  role == "radio" || role == "menuitem"));
    bool allowedPress = false;
    std::string origin = pressing ? f.origin : std::string();
    if (pressing) {
      endField(conn);
      // Judged in the frame the focus is in; a frame that cannot be read is asked about.
      std::string what = str(f.el, "secret") == "frame" ? "frame" : std::string();
      if (what.empty()) {
        auto kind =
            eval(t, k == "Enter" ? "return __vxmAgent.sensitiveEnter();" : "return __vxmAgent.spaceKind();", f.session);
        auto kj = kind ? base::jsonParse(*kind) : std::unexpected(base::newError(""));
        what = kj && kj->is_string() ? kj->get<std::string>() : std::string();
      }
      what = pressKind(what, passwordHeld(t));
      std::string detail = what == "password" ? pressDetail(what, origin)
                           : k == "Enter"     ? std::string("Enter here may submit the form.")
                                              : std::string(kAsksBefore);
      if (auto e = judge(t, claimed, what, (k == "Enter" ? "Enter in " : "Space on ") + describe(f.el), detail, origin,
                         &allowedPress))
        return std::unexpected(e);
    } else if (types) {
      // A key typing into a field is judged on the field's whole value once it is in. The first
      // key of a run may name the run ("run": what its keys type), so the run is judged whole,
      // once, and its later keys on this link go on that judgement.
      std::string run = str(req, "run");
      bool taken = false;
      if (run.starts_with(text) && run.size() > text.size()) {
        if (auto e = typing(t, claimed, f, run, codePoints(run), conn)) return std::unexpected(e);
        std::lock_guard lk(mu);
        yeses.grantRun(conn, t.id, f.origin, f.name(), codePoints(run) - codePoints(text));
        taken = true;
      } else {
        std::lock_guard lk(mu);
        taken = yeses.takeRun(conn, t.id, f.origin, f.name(), codePoints(text));
      }
      if (!taken)
        if (auto e = typing(t, claimed, f, text, codePoints(text), conn)) return std::unexpected(e);
    }
    if (allowedPress) allowPress(t.id, origin);
    pressScope press{this, t.id};
    if (pressing) {
      beginPress(t.id, claimed);
      press.open = true;
    }
    json down = {{"type", text.empty() ? "rawKeyDown" : "keyDown"},
                 {"key", k},
                 {"code", info.code},
                 {"modifiers", mods},
                 {"windowsVirtualKeyCode", info.vk},
                 {"nativeVirtualKeyCode", info.vk}};
    if (!text.empty()) down["text"] = down["unmodifiedText"] = text;
    if (auto r = send(t, "Input.dispatchKeyEvent", down); !r) return r;
    json up = {{"type", "keyUp"},
               {"key", k},
               {"code", info.code},
               {"modifiers", mods},
               {"windowsVirtualKeyCode", info.vk},
               {"nativeVirtualKeyCode", info.vk}};
    if (auto r = send(t, "Input.dispatchKeyEvent", up); !r) return r;
    if (auto no = press.end()) return std::unexpected(no);
    return json::object();
  }

  base::Result<json> shot(const webTabRec& t, const json& req) {
    auto m = send(t, "Page.getLayoutMetrics", nullptr);
    if (!m) return m;
    const json& vp = at(*m, "cssVisualViewport");
    double w = wnum(at(vp, "clientWidth"), 0), h = wnum(at(vp, "clientHeight"), 0);
    if (w <= 0 || h <= 0) return std::unexpected(base::newError("the page has no size yet"));
    double maxW = wnum(at(req, "max_width"), 800);
    double scale = maxW > 0 && maxW < w ? maxW / w : 1;
    int64_t quality = std::clamp<int64_t>(whole(at(req, "quality")), 1, 100);
    json clip = {{"x", wnum(at(vp, "pageX"), 0)},
                 {"y", wnum(at(vp, "pageY"), 0)},
                 {"width", w},
                 {"height", h},
                 {"scale", scale}};
    auto s = send(t, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", quality}, {"clip", clip}}, 20s);
    if (!s) return s;
    return json{{"jpeg_b64", str(*s, "data")},
                {"width", static_cast<long>(base::roundHalfAway(w * scale))},
                {"height", static_cast<long>(base::roundHalfAway(h * scale))},
                {"scale", scale}};
  }

  // ---- the socket

  void conn(plat::Fd fd, const base::Context& ctx) {
    int64_t self;
    {
      std::lock_guard lk(mu);
      self = ++nextConn;
    }
    struct ending {
      impl* p;
      int64_t conn;
      ~ending() { p->letGo(conn); }
    } end{this, self};
    std::string buf;
    for (;;) {
      auto line = readLine(fd.get(), buf, ctx);
      if (!line) return;
      auto req = base::jsonParse(*line);
      if (!req || !req->is_object()) continue;
      json answer;
      const json& id = at(*req, "id");
      auto r = op(str(*req, "op"), *req, self);
      if (r) answer = std::move(*r);
      else answer = {{"error", r.error().text()}};
      answer["id"] = id;
      std::string out = base::jsonEncode(answer, false, false) + "\n";
      if (!writeAll(fd.get(), out)) return;
    }
  }

  static std::optional<std::string> readLine(int fd, std::string& buf, const base::Context& ctx) {
    size_t scanned = 0;
    for (;;) {
      if (size_t nl = buf.find('\n', scanned); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      scanned = buf.size();
      if (buf.size() > kLineMax) return std::nullopt;
      char chunk[65536];
      auto n = plat::recvSome(fd, chunk, sizeof chunk);
      if (n.n > 0) {
        buf.append(chunk, static_cast<size_t>(n.n));
        continue;
      }
      if (!n.err || !n.err.is(plat::errWouldBlock)) return std::nullopt;
      auto w = plat::waitIO(fd, false, -1, -1, ctx.fd());
      if (!w || *w != plat::Wake::ready) return std::nullopt;
    }
  }

  static bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      auto n = plat::sendSome(fd, data.data(), data.size());
      if (n.n > 0) {
        data.remove_prefix(static_cast<size_t>(n.n));
        continue;
      }
      if (n.err && !n.err.is(plat::errWouldBlock)) return false;
      auto w = plat::waitIO(fd, true, -1, 30000);
      if (!w || *w != plat::Wake::ready) return false;
    }
    return true;
  }

  // The questions about held requests, each on a thread of its own so the reading thread goes
  // on. Last, so they end before anything they use.
  base::TaskGroup askers;
};

webHost::webHost(webHostOptions o) : p_(std::make_shared<impl>(std::move(o))) {}

webHost::~webHost() {
  std::lock_guard lk(p_->mu);
  p_->link = nullptr;
}

base::Error webHost::listen() {
  std::string dir = std::filesystem::path(p_->o.sock).parent_path().string();
  if (plat::SysError e = plat::ensurePrivateDir(dir))
    return base::newError("the socket folder " + dir + ": " + e.text());
  // A server that answers owns the socket; a file nobody answers on is a leftover.
  if (plat::pathKind(p_->o.sock) == plat::PathKind::socket)
    if (auto probe = plat::unixConnect(p_->o.sock, 300); probe) return base::newError(p_->o.sock + " is in use");
  (void)plat::removeFile(p_->o.sock);
  auto fd = plat::unixListen(p_->o.sock);
  if (!fd) return base::newError("listen " + p_->o.sock + ": " + fd.error().text());
  std::error_code ec;
  std::filesystem::permissions(p_->o.sock, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ec);
  (void)plat::setNonBlocking(fd->get(), true);
  p_->listener = std::move(*fd);
  return {};
}

void webHost::serve(const base::Context& ctx) {
  // A connection's thread is joined once it ended, so a long-lived host keeps no dead ones.
  struct served {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<served> threads;
  int lfd = p_->listener.get();
  while (!ctx.done() && lfd >= 0) {
    auto fd = plat::unixAccept(lfd);
    if (!fd) {
      if (fd.error().is(plat::errWouldBlock)) {
        auto w = plat::waitIO(lfd, false, -1, -1, ctx.fd());
        if (!w || *w != plat::Wake::ready) break;
        continue;
      }
      if (ctx.waitFor(50ms)) break;
      continue;
    }
    // Another user's program never gets a byte read or written.
    if (plat::peerUid(fd->get()) != plat::ownUid()) continue;
    if (p_->conns.fetch_add(1) >= kMaxConns) {
      p_->conns.fetch_sub(1);
      continue;
    }
    (void)plat::setNonBlocking(fd->get(), true);
    std::erase_if(threads, [](served& s) {
      if (!s.ended->load()) return false;
      s.t.join();
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread t([p = p_, c = std::make_shared<plat::Fd>(std::move(*fd)), &ctx, ended]() mutable {
      p->conn(std::move(*c), ctx);
      p->conns.fetch_sub(1);
      ended->store(true);
    });
    threads.push_back({std::move(t), ended});
  }
  for (auto& s : threads) s.t.join();
  p_->askers.stop();
  (void)plat::removeFile(p_->o.sock);
  std::shared_ptr<pipeLink> l;
  {
    std::lock_guard lk(p_->mu);
    l = std::move(p_->link);
    p_->tabs.clear();
  }
  if (l) l->stop();
}

size_t webHost::frameRecords() { return p_->frames.records(); }

size_t webHost::intercepting() {
  std::shared_ptr<pipeLink> l;
  {
    std::lock_guard lk(p_->mu);
    l = p_->link;
  }
  return l ? l->intercepting().size() : 0;
}

int webHost::browserPid() {
  std::lock_guard lk(p_->mu);
  return p_->link && !p_->link->dead() ? p_->link->pid() : 0;
}

}  // namespace vxm
