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
// The page's WebSockets hand their messages to the host through this binding while an agent
// drives the tab, and hear back through the function the hold leaves in the page.
constexpr const char* kSendBinding = "__vxmSocketSend";
constexpr const char* kHoldName = "__vxmSocketHold";

// Methods that only read; any other request may carry what the page holds away.
bool readOnly(std::string_view method) {
  return base::equalFold(method, "GET") || base::equalFold(method, "HEAD") || base::equalFold(method, "OPTIONS");
}

// The kinds a yes lets the press's own requests through with.
bool pressKind(const std::string& kind) {
  return !kind.empty() && kind != "password" && kind != "card" && kind != "otp" && kind != "frame";
}

// The detail of a question about typed characters, and the count a yes to it grants.
std::string typingDetail(size_t n) {
  return "It would type " + std::to_string(n) + " characters (not shown) into this field.";
}
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}
size_t typingCount(std::string_view detail) {
  constexpr std::string_view head = "It would type ";
  size_t at = detail.find(head);
  if (at == std::string_view::npos) return 0;
  size_t n = 0, i = at + head.size();
  for (; i < detail.size() && detail[i] >= '0' && detail[i] <= '9' && n < 1000000; i++) n = n * 10 + (detail[i] - '0');
  return detail.substr(i).starts_with(" characters") ? n : 0;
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
    return chromium::sendMessage(b_.toBrowser.get(), base::jsonEncode(m, false, false));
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
  // The agents' links driving the tab, from their first op on it until they end or close it:
  // meanwhile every target of the tab is intercepted and what it sends waits for the person.
  std::set<int64_t> drivers;
  int allowing = 0;                  // presses the person allowed, still in flight: what they send goes
  std::string navigating;            // where the agent's own move is going
  int holding = 0;                   // requests held for an answer
  std::vector<std::string> refused;  // what the person said no to
};

// One attached target: a tab's page, a frame of another site, a worker.
struct targetRec {
  std::string target, type;
  int64_t tab = 0;    // 0: a worker of the whole browser (a service or shared worker)
  int64_t world = 0;  // the agent script's execution context; 0: make it again
  bool fetching = false;
  std::set<int64_t> contexts;  // the page's own script contexts, where the socket hold lives
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> formNavs;  // form submissions asked for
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

  std::mutex mu;  // the browser and the tabs
  std::shared_ptr<pipeLink> link;
  std::map<int64_t, webTabRec> tabs;
  int64_t nextTab = 0;
  std::atomic<int> conns{0};

  // The socket hold's token: only the host's answers carry it, so a page cannot let its own
  // messages go.
  std::string token = base::randomHex(16);
  std::string socketHold;
  explicit impl(webHostOptions opts) : o(std::move(opts)) {
    socketHold = kWebSocketHold;
    for (auto [mark, value] :
         {std::pair<std::string, std::string>{"@TOKEN@", token}, {"@HOLD@", kHoldName}, {"@BIND@", kSendBinding}})
      socketHold.replace(socketHold.find(mark), mark.size(), value);
  }
  std::string holdAnswer(int64_t id, bool ok) const {
    return std::string(kHoldName) + "(\"" + token + "\"," + std::to_string(id) + "," + (ok ? "true" : "false") + ")";
  }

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
      tabs.clear();
      sessions.clear();
      typed.clear();
      keyRun.clear();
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
    // Every target is attached as it comes and waits until its holds are in place; the blank
    // page the browser starts with becomes the agents' first tab.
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
    if (method == "Runtime.bindingCalled") return socketSend(session, p);
    if (method == "Target.attachedToTarget") return attached(session, p);
    std::lock_guard lk(mu);
    if (method == "Target.detachedFromTarget") {
      std::string s = str(p, "sessionId");
      std::erase_if(tabs, [&](const auto& kv) { return kv.second.session == s; });
      sessions.erase(s);
      return;
    }
    if (method == "Target.targetDestroyed") {
      std::string target = str(p, "targetId");
      std::erase_if(tabs, [&](const auto& kv) { return kv.second.target == target; });
      return;
    }
    auto st = sessions.find(session);
    if (st == sessions.end()) return;
    targetRec& tr = st->second;
    if (method == "Runtime.executionContextCreated") {
      const json& c = at(p, "context");
      if (str(at(c, "auxData"), "type") != "isolated") tr.contexts.insert(whole(at(c, "id")));
      return;
    }
    if (method == "Runtime.executionContextDestroyed") {
      int64_t c = whole(at(p, "executionContextId"));
      tr.contexts.erase(c);
      if (c == tr.world) tr.world = 0;
      return;
    }
    if (method == "Runtime.executionContextsCleared") {
      tr.contexts.clear();
      tr.world = 0;
      return;
    }
    if (method == "Page.frameNavigated" && str(at(p, "frame"), "id") == tr.target) tr.world = 0;
    if (method == "Page.frameRequestedNavigation" && str(p, "reason").starts_with("formSubmission")) {
      std::string url = str(p, "url");
      tr.formNavs.emplace_back(url.substr(0, url.find('#')), std::chrono::steady_clock::now());
      if (tr.formNavs.size() > 16) tr.formNavs.erase(tr.formNavs.begin());
    }
    for (auto& [id, t] : tabs) {
      if (t.session != session) continue;
      if (method == "Page.frameStartedLoading" && str(p, "frameId") == t.target) t.loading = true;
      if (method == "Page.frameStoppedLoading" && str(p, "frameId") == t.target) t.loading = false;
    }
  }

  // ---- every target the agents' tabs have or open

  webTabRec* tabOfTarget(const std::string& target) {
    for (auto& [id, t] : tabs)
      if (t.target == target) return &t;
    return nullptr;
  }
  // Whether what a target sends is held: its tab is driven; a worker of the whole browser
  // (a service or shared worker) while any tab is.
  bool drivenFor(int64_t tab) {
    if (tab != 0) {
      auto it = tabs.find(tab);
      return it != tabs.end() && !it->second.drivers.empty();
    }
    return std::any_of(tabs.begin(), tabs.end(), [](const auto& kv) { return !kv.second.drivers.empty(); });
  }
  // The tab a target's sends are asked about.
  webTabRec* heldTab(int64_t tab) {
    if (tab != 0) {
      auto it = tabs.find(tab);
      return it == tabs.end() || it->second.drivers.empty() ? nullptr : &it->second;
    }
    for (auto& [id, t] : tabs)
      if (!t.drivers.empty()) return &t;
    return nullptr;
  }

  // A target the browser attached, waiting until its holds are in place: a new page joins the
  // tab that opened it, a frame or worker the tab it belongs to. Runs on the reading thread, so
  // it only sends; the browser handles one session's commands in order, so the target runs
  // only after everything before is done.
  void attached(const std::string& parent, const json& p) {
    std::string s = str(p, "sessionId");
    const json& info = at(p, "targetInfo");
    std::string type = str(info, "type"), target = str(info, "targetId");
    std::shared_ptr<pipeLink> l;
    bool driven = false;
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
      driven = drivenFor(tr.tab);
      tr.fetching = driven;
      sessions[s] = tr;
    }
    attachCv.notify_all();
    if (!l) return;
    json nested = {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
    if (type == "page" || type == "iframe") {
      l->post("Page.enable", nullptr, s);
      l->post("Runtime.enable", nullptr, s);
      l->post("Runtime.addBinding", {{"name", kSendBinding}}, s);
      l->post("Page.addScriptToEvaluateOnNewDocument", {{"source", socketHold}}, s);
      l->post("Page.addScriptToEvaluateOnNewDocument", {{"source", kWebAgentScript}, {"worldName", kWorld}}, s);
      l->post("Target.setAutoAttach", nested, s);
    } else if (type == "worker" || type == "service_worker" || type == "shared_worker") {
      l->post("Runtime.enable", nullptr, s);
      l->post("Runtime.addBinding", {{"name", kSendBinding}}, s);
      l->post("Runtime.evaluate", {{"expression", socketHold}}, s);
      l->post("Target.setAutoAttach", nested, s);
    }
    if (driven) l->post("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}}, s);
    if (at(p, "waitingForDebugger") == true) l->post("Runtime.runIfWaitingForDebugger", nullptr, s);
  }

  // Interception follows the driving: on in every target of a driven tab, off once the agents
  // let go, so the person's own use of the tab pays nothing for it.
  void syncHolds() {
    std::shared_ptr<pipeLink> l;
    std::vector<std::tuple<std::string, bool, std::vector<int64_t>>> flips;
    {
      std::lock_guard lk(mu);
      l = link;
      for (auto& [s, tr] : sessions) {
        bool want = drivenFor(tr.tab);
        if (want == tr.fetching) continue;
        tr.fetching = want;
        flips.emplace_back(s, want, std::vector<int64_t>(tr.contexts.begin(), tr.contexts.end()));
      }
    }
    if (!l) return;
    for (auto& [s, on, contexts] : flips) {
      if (on) l->post("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}}, s);
      else l->post("Fetch.disable", nullptr, s);
      for (int64_t c : contexts) l->post("Runtime.evaluate", {{"expression", holdAnswer(0, on)}, {"contextId", c}}, s);
    }
  }
  void drive(int64_t tab, int64_t conn) {
    bool changed = false;
    {
      std::lock_guard lk(mu);
      if (auto it = tabs.find(tab); it != tabs.end()) changed = it->second.drivers.insert(conn).second;
    }
    if (changed) syncHolds();
  }
  // An agent's link ended: it lets go of every tab it drove.
  void letGo(int64_t conn) {
    {
      std::lock_guard lk(mu);
      for (auto& [id, t] : tabs) t.drivers.erase(conn);
    }
    syncHolds();
  }

  // What agents typed in this browser: a request or a message that carries it sends it.
  std::vector<std::string> typed;
  std::string keyRun;  // characters typed key by key, not yet ended
  void typedNow(const std::string& text, bool keys = false) {
    std::lock_guard lk(mu);
    if (keys) {
      keyRun += text;
      return;
    }
    endKeyRun();
    if (!text.empty()) typed.push_back(text);
    if (typed.size() > 64) typed.erase(typed.begin());
  }
  void endKeyRun() {  // under mu
    if (keyRun.empty()) return;
    typed.push_back(std::exchange(keyRun, std::string()));
    if (typed.size() > 64) typed.erase(typed.begin());
  }
  static std::string pctDecode(std::string_view s, bool plus) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
        i += 2;
      } else {
        out.push_back(plus && s[i] == '+' ? ' ' : s[i]);
      }
    }
    return out;
  }
  // Under mu. Texts of a character or two are in everything; they are not looked for.
  bool carriesTyped(std::string_view s) {
    if (s.empty()) return false;
    std::string a = pctDecode(s, false), b = pctDecode(s, true);
    auto in = [&](const std::string& t) {
      return t.size() >= 3 &&
             (s.find(t) != std::string_view::npos || a.find(t) != std::string::npos || b.find(t) != std::string::npos);
    };
    return in(keyRun) || std::any_of(typed.begin(), typed.end(), in);
  }

  // ---- what the page sends while an agent drives the tab

  // A request a target started, paused before it left: while an agent drives the tab, a form's
  // submission, a request with a body or one that carries what an agent typed waits for the
  // person, unless it belongs to a press the person allowed or to the agent's own move;
  // everything else goes on at once. Runs on the reading thread, so it sends without waiting
  // for answers.
  void paused(const std::string& session, const json& p) {
    std::string id = str(p, "requestId"), type = str(p, "resourceType");
    const json& req = at(p, "request");
    std::string method = str(req, "method"), url = str(req, "url");
    std::string bare = url.substr(0, url.find('#'));
    std::shared_ptr<pipeLink> l;
    std::string kind;
    webTabRec held;
    {
      std::lock_guard lk(mu);
      l = link;
      auto now = std::chrono::steady_clock::now();
      auto st = sessions.find(session);
      webTabRec* t = st == sessions.end() ? nullptr : heldTab(st->second.tab);
      if (t) {
        bool form = false;
        if (type == "Document") {
          auto& navs = st->second.formNavs;
          std::erase_if(navs, [&](const auto& f) { return now - f.second > 30s; });
          auto f = std::find_if(navs.begin(), navs.end(), [&](const auto& f) { return f.first == bare; });
          if (f != navs.end()) {
            form = true;
            navs.erase(f);
          }
        }
        bool own = type == "Document" && session == t->session && !t->navigating.empty() && t->navigating == bare;
        bool carries = carriesTyped(url) || carriesTyped(str(req, "postData"));
        bool allowed = t->allowing > 0;
        if (auto by = tabs.find(t->opener); !allowed && t->opener != 0 && by != tabs.end())
          allowed = by->second.allowing > 0;
        if (!own && !allowed && (form || carries || !readOnly(method) || at(req, "hasPostData") == true)) {
          kind = type == "Document" ? "submit" : "send";
          t->holding++;
          held = *t;
        }
      }
    }
    if (!l) return;
    if (kind.empty()) {
      l->post("Fetch.continueRequest", {{"requestId", id}}, session);
      return;
    }
    // A stopped navigation leaves the page as it was; a stopped script request fails in the page.
    json stopped = {{"requestId", id}, {"errorReason", type == "Document" ? "Aborted" : "BlockedByClient"}};
    std::string what = method;
    for (char& c : what) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    hold(held, kind, what + " " + url.substr(0, url.find_first_of("?#")), webOrigin(url),
         [l, session, id, stopped](bool ok) {
           if (ok) l->post("Fetch.continueRequest", {{"requestId", id}}, session);
           else l->post("Fetch.failRequest", stopped, session);
         });
  }

  // A message a page's script gives a WebSocket while the socket hold is on: it goes at once
  // unless an agent drives the tab and it carries what an agent typed (or cannot be read).
  void socketSend(const std::string& session, const json& p) {
    if (str(p, "name") != kSendBinding) return;
    int64_t context = whole(at(p, "executionContextId"));
    auto msg = base::jsonParse(str(p, "payload"));
    if (!msg || !msg->is_object()) return;
    std::shared_ptr<pipeLink> l;
    webTabRec held;
    bool ask = false, driven = false;
    int64_t n = whole(at(*msg, "id"));
    std::string url = str(*msg, "url");
    {
      std::lock_guard lk(mu);
      l = link;
      auto st = sessions.find(session);
      if (st == sessions.end()) return;
      driven = drivenFor(st->second.tab);
      webTabRec* t = heldTab(st->second.tab);
      if (n > 0 && t) {
        const json& text = at(*msg, "text");
        ask = (!text.is_string() || carriesTyped(text.get<std::string>())) && t->allowing == 0;
        if (ask) {
          t->holding++;
          held = *t;
        }
      }
    }
    if (!l) return;
    auto reply = [this, l, session, context, n](bool ok) {
      l->post("Runtime.evaluate", {{"expression", holdAnswer(n, ok)}, {"contextId", context}}, session);
    };
    if (n <= 0) return reply(driven);  // a new page's hold asks whether it is on
    if (!ask) return reply(true);
    std::string origin = url;
    if (origin.starts_with("ws://")) origin = "http://" + origin.substr(5);
    else if (origin.starts_with("wss://")) origin = "https://" + origin.substr(6);
    hold(held, "send", "WebSocket " + url.substr(0, url.find_first_of("?#")), webOrigin(origin), reply);
  }

  // Asks the person about something a target sends, on a thread of its own so the reading
  // thread goes on; `done` lets it go or stops it.
  void hold(const webTabRec& held, const std::string& kind, const std::string& element, const std::string& origin,
            std::function<void(bool)> done) {
    // The question names where it goes, never what it carries: no query, no body.
    bool asking = askers.go([this, held, kind, element, origin, done](const base::Context&) {
      base::Error no = need(held, kind, element,
                            "The page started this while the agent was acting on it; nothing is sent until you allow "
                            "it.",
                            " on " + origin);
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

  // The person allowed a press: what the tab sends while it is in flight goes, and nothing after.
  struct allowance {
    impl* p;
    int64_t tab = 0;
    ~allowance() {
      if (tab == 0) return;
      std::lock_guard lk(p->mu);
      if (auto it = p->tabs.find(tab); it != p->tabs.end()) it->second.allowing--;
    }
  };
  void allowPress(allowance& a, int64_t tab, const std::string& kind) {
    if (!pressKind(kind) || a.tab != 0) return;
    std::lock_guard lk(mu);
    if (auto it = tabs.find(tab); it != tabs.end()) {
      it->second.allowing++;
      a.tab = tab;
    }
  }
  void forgetRefusals(int64_t tab) {
    std::lock_guard lk(mu);
    if (auto it = tabs.find(tab); it != tabs.end()) it->second.refused.clear();
  }
  // After a press: the person's answers about what it sent. A press waits a moment for its
  // requests to show up; every op waits for the questions already asked.
  base::Error heldAnswers(int64_t tab, bool pressed) {
    std::unique_lock lk(mu);
    auto pending = [&] {
      auto it = tabs.find(tab);
      return it != tabs.end() && it->second.holding > 0;
    };
    if (pressed) holdCv.wait_for(lk, kPressEcho, pending);
    holdCv.wait_for(lk, kAskLimit + 10s, [&] { return !pending(); });
    auto it = tabs.find(tab);
    if (it == tabs.end() || it->second.refused.empty()) return {};
    std::string no = it->second.refused.front();
    it->second.refused.clear();
    return base::newError(no);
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
    auto v = l->call("Runtime.callFunctionOn",
                     {{"objectId", obj},
                      {"functionDeclaration", "function(){ return JSON.stringify(__vxmAgent.aboutEl(this)); }"},
                      {"returnByValue", true}},
                     session, 10s);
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

  // Only the host's own questions let anything through, each in its own words: a "confirm" op
  // carries whatever its sender wrote, so its yes grants nothing. What outlives a question is the
  // rest of a run of keys the person let type into a field.
  struct grant {
    std::string words;
    std::chrono::steady_clock::time_point at;
    size_t chars = 0;  // characters the keys may still type
  };
  std::map<int64_t, std::vector<grant>> grants;  // by tab

  void keepTyping(int64_t tab, const std::string& words, size_t chars) {
    std::lock_guard lk(mu);
    grants[tab].push_back({words, std::chrono::steady_clock::now(), chars});
  }
  void dropTyping(int64_t tab) {
    std::lock_guard lk(mu);
    grants.erase(tab);
  }
  // Keys typing `chars` characters use up what is left of a run the person allowed.
  bool takeGrant(int64_t tab, const std::string& words, size_t chars) {
    if (chars == 0) return false;
    std::lock_guard lk(mu);
    auto& g = grants[tab];
    auto now = std::chrono::steady_clock::now();
    std::erase_if(g, [&](const grant& x) { return now - x.at > 60s; });
    for (auto it = g.begin(); it != g.end(); ++it)
      if (it->words == words && it->chars >= chars) {
        it->chars -= chars;
        if (it->chars == 0) g.erase(it);
        return true;
      }
    return false;
  }
  bool noask(const webTabRec& t) { return o.neverAsk && o.neverAsk(t.term); }

  base::Error siteCheck(const webTabRec* t, int64_t term, const std::string& url) {
    std::string origin = webOrigin(url);
    if (origin == "about:blank") return {};
    if (!origin.starts_with("http")) return base::newError("the agent browser does not open " + origin + " pages");
    if (webLoopback(origin) || (o.neverAsk && o.neverAsk(t ? t->term : term))) return {};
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
  base::Error siteOf(const webTabRec& t) {
    auto l = browser();
    if (!l) return l.error();
    auto info = (*l)->call("Target.getTargetInfo", {{"targetId", t.target}}, "", 5s);
    if (!info) return info.error();
    return siteCheck(&t, 0, str(at(*info, "targetInfo"), "url"));
  }

  // A sensitive action goes ahead when the person says yes here (or allowed the run of keys it
  // belongs to). `where` follows the kind's words (" on SITE"); `chars` > 0 for keys that type
  // into a field, whose question may name the whole run (`detail`).
  base::Error need(const webTabRec& t, const std::string& kind, const std::string& element,
                   const std::string& detail = kAsksBefore, const std::string& where = "", size_t chars = 0) {
    if (kind.empty()) return {};
    bool never = false;
    std::string words = webKindWords(kind, &never) + where;
    if (noask(t)) {
      if (never) return base::newError(webNotDone(words, element));
      // Never-ask lets an agent submit and send, not delete or upload unasked.
      if (kind != "delete" && kind != "upload") return {};
    } else if (takeGrant(t.id, words, chars)) {
      return {};
    }
    std::string by;
    {
      std::lock_guard lk(mu);
      auto it = tabs.find(t.id);
      by = it == tabs.end() || it->second.by.empty() ? std::string("An agent") : it->second.by;
    }
    if (o.confirm && o.confirm(by + " wants to " + words, cutText(element, 120) + "\n\n" + detail, "Allow")) {
      if (size_t run = typingCount(detail); chars > 0 && run > chars) keepTyping(t.id, words, run - chars);
      return {};
    }
    return base::newError(webDeclined(words, element));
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
    // The host asks before every sensitive action itself, so a tools server need not.
    if (name == "hello") return json{{"asks", true}};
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
      if (auto e = siteCheck(nullptr, whole(at(req, "term")), str(req, "url"))) return std::unexpected(e);
      return open(*b, req, conn);
    }
    auto t = tabFor(req);
    if (!t) return std::unexpected(t.error());
    // From its first act on the tab the agent drives it, until its link ends or it closes it.
    if (name != "state" && name != "close") drive(t->id, conn);
    if (name == "nav") {
      std::string url = str(req, "url");
      if (url != "back" && url != "forward" && url != "reload")
        if (auto e = siteCheck(&*t, 0, url)) return std::unexpected(e);
      return nav(*t, url);
    }
    // What the agent reads or does happens only on a site it may use.
    // The ring without an element shows what "state" tells anyway, so it needs no site.
    std::string js = name == "eval" ? str(req, "js") : std::string();
    bool quiet = name == "state" || name == "close" || name == "drive" || js == "return document.readyState;" ||
                 js == "return __vxmAgent.unhighlight();" || js.starts_with("return __vxmAgent.highlight(\"\", ");
    if (!quiet)
      if (auto e = siteOf(*t)) return std::unexpected(e);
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
        json el = element(*t, "__vxmAgent.describe(" + base::jsonEncode(call->args[0], false, false) + ")");
        std::string kind = str(el, "secret");
        if (kind.empty() && luhnCard(mcpVal(call->args[1]))) kind = "card";
        if (auto e = need(*t, kind, describe(el), "It would fill this field (value not shown)."))
          return std::unexpected(e);
        typedNow(mcpVal(call->args[1]));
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
      }
      syncHolds();
      return json::object();
    }
    if (name == "click") return click(*t, req);
    if (name == "text") {
      std::string text = str(req, "text");
      json el = focusedIn(*t).first;
      std::string kind = str(el, "secret");
      if (kind.empty() && luhnCard(text)) kind = "card";
      if (auto e = need(*t, kind, describe(el), typingDetail(codePoints(text)))) return std::unexpected(e);
      typedNow(text);
      auto r = send(*t, "Input.insertText", {{"text", text}});
      if (!r) return std::unexpected(r.error());
      return json::object();
    }
    if (name == "key") return key(*t, req);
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

  void setNavigating(int64_t id, const std::string& url) {
    std::lock_guard lk(mu);
    if (auto it = tabs.find(id); it != tabs.end()) it->second.navigating = url;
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
      setNavigating(t.id, url.substr(0, url.find('#')));
      r = send(t, "Page.navigate", {{"url", url}});
      setNavigating(t.id, "");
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

  base::Result<json> click(const webTabRec& t, const json& req) {
    double x = wnum(at(req, "x"), 0), y = wnum(at(req, "y"), 0);
    json el = element(t, "__vxmAgent.at(" + gnum(x) + "," + gnum(y) + ")");
    std::string kind = str(el, "sensitive");
    if (auto e = need(t, kind, describe(el), "Pressing it may " + kind + " on " + originOf(t) + "."))
      return std::unexpected(e);
    allowance yes{this};
    allowPress(yes, t.id, kind);
    forgetRefusals(t.id);
    typedNow("");
    std::string button = str(req, "button");
    if (button != "right" && button != "middle") button = "left";
    int64_t clicks = std::clamp<int64_t>(whole(at(req, "clicks")), 1, 3);
    if (auto r = send(t, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}); !r) return r;
    for (int64_t i = 1; i <= clicks; i++)
      for (const char* type : {"mousePressed", "mouseReleased"})
        if (auto r = send(t, "Input.dispatchMouseEvent",
                          {{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"clickCount", i}});
            !r)
          return r;
    if (auto no = heldAnswers(t.id, true)) return std::unexpected(no);
    return json::object();
  }

  base::Result<json> key(const webTabRec& t, const json& req) {
    std::string k = str(req, "key");
    int64_t mods = whole(at(req, "mods"));
    // Enter and Space press what has the focus: a purchase button is asked about however pressed.
    allowance yes{this};
    auto [el, where] = focusedIn(t);
    if (k == "Enter" || k == " ") {
      // Judged in the frame the focus is in; a frame that cannot be read is asked about.
      std::string what = str(el, "secret") == "frame" ? "frame" : std::string();
      if (what.empty()) {
        auto kind =
            eval(t, k == "Enter" ? "return __vxmAgent.sensitiveEnter();" : "return __vxmAgent.spaceKind();", where);
        auto kj = kind ? base::jsonParse(*kind) : std::unexpected(base::newError(""));
        what = kj && kj->is_string() ? kj->get<std::string>() : std::string();
      }
      if (auto e = need(t, what, (k == "Enter" ? "Enter in " : "Space on ") + describe(el),
                        k == "Enter" ? "Enter here may submit the form." : kAsksBefore))
        return std::unexpected(e);
      allowPress(yes, t.id, what);
    }
    keyInfo info = keyOf(k, str(req, "text"));
    // With ctrl, alt or meta held the key is a command, and types nothing.
    std::string text = (mods & 7) ? std::string() : info.text;
    // A key typing into a password, card or code field is asked about as typing is. The first key
    // of a run may name the run ("run": what its keys type), so the person is asked once for the
    // run, and a card number typed digit by digit is seen as one.
    if (!text.empty() && text != "\r") {
      std::string run = str(req, "run"), kind = str(el, "secret");
      if (!run.empty()) dropTyping(t.id);  // a new run: what the last one left goes
      if (!run.starts_with(text)) run = text;
      // A card number is judged on its run's first key, so nothing of that yes is kept.
      bool card = kind.empty() && luhnCard(run);
      if (card) kind = "card";
      if (auto e = need(t, kind, describe(el), typingDetail(codePoints(run)), "", card ? 0 : codePoints(text)))
        return std::unexpected(e);
    }
    typedNow(text == "\r" ? std::string() : text, !text.empty() && text != "\r");
    forgetRefusals(t.id);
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
    if (auto no = heldAnswers(t.id, k == "Enter" || k == " ")) return std::unexpected(no);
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

int webHost::browserPid() {
  std::lock_guard lk(p_->mu);
  return p_->link && !p_->link->dead() ? p_->link->pid() : 0;
}

}  // namespace vxm
