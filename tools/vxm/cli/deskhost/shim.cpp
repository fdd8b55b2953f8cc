// The shim: what `vxm desk-host` is by default. It holds no tabs; it reaches (or starts) the
// keeper over its socket, relays the app's lines both ways, and reconnects when the keeper
// ends, telling the app to resynchronise.
#include <algorithm>
#include <deque>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "core/version.h"
#include "keeper.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/procinfo.h"

namespace vxm {

/// An older keeper left running with live tabs.
struct deskOldKeeper {
  int Pid = 0;
  int Live = 0;
};

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::string_view kTaken = "{\"t\":\"k.taken\"}\n";
constexpr std::string_view kOlder = "{\"t\":\"k.older\"}\n";
constexpr size_t kShimBuf = 262144;
// While no keeper connection is current the app's lines wait here, up to this much.
constexpr size_t kHeldMax = 8u << 20;

bool parsesAs(std::string_view line, const char* kind) {
  auto j = base::jsonParse(line);
  return j && j->is_object() && msgStr(*j, "t") == kind;
}

using sysclock = std::chrono::system_clock;

int64_t secs(sysclock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The shim hold: while an older keeper that does not wait for background commands still runs
// some in its tabs, this shim says hello without its build, so that keeper does not step down
// and end them.
struct shimHold {
  std::mutex mu;
  bool on = false;
  sysclock::time_point since, lastBg, askAt;
  bool asked = false;
  int rid = 0;
  bool anyway = false;
  int pid = 0;
  bool released = false;
  int n = 0;
  std::vector<bgTab> tabs;

  void leave() {
    std::lock_guard lk(mu);
    on = false;
  }
  bool takeReleased() {
    std::lock_guard lk(mu);
    return std::exchange(released, false);
  }
};

shimHold& theHold() {
  static shimHold h;
  return h;
}

std::pair<int, std::vector<bgTab>> shimOldKeeperBg(int keeperPid, const std::string& stateLine) {
  struct stTab {
    int id;
    std::string title, sid;
  };
  std::vector<stTab> st;
  if (auto j = base::jsonParse(stateLine); j && j->is_object())
    if (auto t = j->find("tabs"); t != j->end() && t->is_array())
      for (const auto& x : *t)
        if (x.is_object()) st.push_back({static_cast<int>(msgNum(x, "tab", 0)), msgStr(x, "title"), msgStr(x, "sid")});
  auto rows = bgSlot().procTable();
  int n = 0;
  std::vector<bgTab> tabs;
  for (const auto& child : procChildren(rows, keeperPid)) {
    std::string base = procBase(child.Name);
    if (base == "conhost" || base == "wslhost" || base == "openconsole") continue;
    std::vector<bgCmd> cmds;
    for (const auto& r : bgCommandsIn(rows, child.Pid, nullptr))
      cmds.push_back(bgCmd{r.Pid, procBase(r.Name), cmdWords(bgSlot().procArgs(r.Pid))});
    if (cmds.empty()) continue;
    std::string cmdline = bgSlot().procArgs(child.Pid);
    bgTab t;
    bool matched = false;
    for (const auto& s : st)
      if (!s.sid.empty() && cmdline.find(s.sid) != std::string::npos) {
        t.ID = s.id;
        t.Name = s.title.empty() ? fmt::format("tab {}", s.id) : s.title;
        matched = true;
        break;
      }
    if (!matched) t.Name = fmt::format("a tab ({} {})", procBase(cmdFields(cmdline + " x")[0]), child.Pid);
    n += static_cast<int>(cmds.size());
    t.Cmds = std::move(cmds);
    tabs.push_back(std::move(t));
  }
  for (const auto& d : deskWslNames()) {
    auto cmds = bgSlot().wslBgCmds(d, "any");
    if (cmds.empty()) continue;
    n += static_cast<int>(cmds.size());
    tabs.push_back(bgTab{0, "WSL " + d, std::move(cmds)});
  }
  return {n, tabs};
}

bool shimHoldCheck(const std::string& sock, const std::string& stateLine) {
  shimHold& h = theHold();
  auto [info, valid] = readKeeperInfo(sock);
  bool anyway;
  {
    std::lock_guard lk(h.mu);
    anyway = h.anyway;
  }
  int64_t mine = deskBuilt();
  if (!valid || info.BgWait != 0 || !processAlive(info.Pid) || mine <= 0 || info.Built <= 0 || info.Built >= mine ||
      anyway) {
    h.leave();
    return false;
  }
  auto [n, tabs] = shimOldKeeperBg(info.Pid, stateLine);
  auto now = sysclock::now();
  std::lock_guard lk(h.mu);
  if (n > 0) h.lastBg = now;
  if (n == 0 && (!h.on || now - h.lastBg >= deskBgSettleFor())) {
    h.on = false;
    return false;
  }
  if (!h.on) {
    h.on = true;
    h.since = now;
    h.pid = info.Pid;
    h.askAt = now + std::chrono::duration_cast<sysclock::duration>(
                        deskBgAskFor("VEXMOOR_DESK_BG_ASK", std::chrono::minutes(20)));
  }
  h.n = n;
  h.tabs = n > 0 ? tabs : std::vector<bgTab>{};
  return true;
}

bool shimHoldAnswer(const client& c, std::string_view line) {
  if (line.find("\"native.chosen\"") == std::string_view::npos) return false;
  auto j = base::jsonParse(line);
  if (!j || !j->is_object() || msgStr(*j, "t") != "native.chosen") return false;
  shimHold& h = theHold();
  std::lock_guard lk(h.mu);
  if (!h.asked || msgNum(*j, "rid", 0) != h.rid) return false;
  h.asked = false;
  h.rid = 0;
  if (msgNum(*j, "i", 0) == 1) {
    h.anyway = true;
    deskLog(c, fmt::format("the person chose Restart anyway on this computer's screen: the old keeper's {} background "
                           "commands end when it steps down",
                           h.n));
  } else {
    h.askAt = sysclock::now() + std::chrono::duration_cast<sysclock::duration>(
                                    deskBgAskFor("VEXMOOR_DESK_BG_REASK", std::chrono::hours(1)));
    deskLog(c, "the person chose Wait (or closed the sheet): the update keeps waiting");
  }
  return true;
}

int holdRid() {
  std::string b = base::randomBytes(4);
  uint32_t v = 0;
  for (char ch : b) v = (v << 8) | static_cast<unsigned char>(ch);
  return static_cast<int>((v & 0x3FFFFFFF) + 0x100000);
}

class shim {
 public:
  shim(client& c, const base::Context& ctx, base::CancelFunc cancel) : c_(c), ctx_(ctx), cancel_(std::move(cancel)) {}
  ~shim();
  base::Error run();

 private:
  struct dialed {
    std::shared_ptr<deskConn> conn;
    base::Error err;
  };
  dialed keeperDial();
  base::Error startKeeper();
  std::string copyLines(deskConn& conn);
  void inputTask();
  void toApp(std::string_view line);
  void sendShim();
  void passOn(std::string line);
  void setCurrent(std::shared_ptr<deskConn> conn);
  void holdWatch(std::stop_token stop, std::shared_ptr<deskConn> conn);
  void holdPublish(std::string& lastSent);
  void setOld(std::optional<deskOldKeeper> k);
  std::optional<deskOldKeeper> old();
  std::string logPath() const { return deskStateDir(c_) + "/keeper.log"; }

  client& c_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::string sock_, exe_;
  std::mutex outMu_, replaceMu_, curMu_, lastMu_;
  /// The older keeper this shim was left with; only this shim's own tasks replace it.
  std::mutex oldMu_;
  std::optional<deskOldKeeper> old_;
  std::shared_ptr<deskConn> cur_;
  std::deque<std::string> held_;
  size_t heldBytes_ = 0;
  bool heldOver_ = false;
  std::atomic<bool> done_{false};
  std::string lastState_, lastAccount_;
  std::vector<steady::time_point> ends_;
  std::vector<std::jthread> reapers_;
};

shim::~shim() {
  for (auto& r : reapers_) r.request_stop();
}

void shim::toApp(std::string_view line) {
  std::lock_guard lk(outMu_);
  (void)c_.stdout_->write(line);
}

void shim::setOld(std::optional<deskOldKeeper> k) {
  std::lock_guard lk(oldMu_);
  old_ = k;
}

std::optional<deskOldKeeper> shim::old() {
  std::lock_guard lk(oldMu_);
  return old_;
}

void shim::sendShim() {
  ojson m;
  m["t"] = "h.shim";
  m["built"] = deskBuilt();
  m["pid"] = plat::currentPid();
  if (auto k = old()) {
    m["keeper_old"] = true;
    m["keeper_pid"] = k->Pid;
    m["live"] = k->Live;
  }
  toApp(base::jsonEncode(m, false, false) + "\n");
}

void shim::setCurrent(std::shared_ptr<deskConn> conn) {
  std::lock_guard lk(curMu_);
  if (conn) {
    // Lines the app sent while no keeper was reachable go first, in order.
    while (!held_.empty()) {
      if (conn->writeAll(held_.front(), 30s)) break;
      heldBytes_ -= held_.front().size();
      held_.pop_front();
    }
    if (held_.empty()) heldOver_ = false;
  }
  cur_ = std::move(conn);
}

void shim::passOn(std::string line) {
  std::lock_guard lk(curMu_);
  if (cur_ && held_.empty() && !cur_->writeAll(line, 30s)) return;
  if (heldBytes_ + line.size() > kHeldMax) {
    if (!heldOver_) {
      heldOver_ = true;
      ojson m;
      m["t"] = "h.error";
      m["error"] = "the session keeper is not reachable and 8 MiB of messages wait for it: later ones are dropped";
      toApp(deskLine(m) + "\n");
    }
    return;
  }
  heldBytes_ += line.size();
  held_.push_back(std::move(line));
}

void shim::inputTask() {
  lineReader r(*c_.stdin_, ctx_);
  std::string line;
  auto handle = [&](std::string l) {
    std::string_view body = base::trimSpace(l);
    if (body.empty()) return;
    if (!base::hasSuffix(l, "\n")) l += "\n";
    if (shimIsAccount(l)) {
      std::lock_guard lk(lastMu_);
      lastAccount_ = l;
    }
    if (shimIsHello(l)) sendShim();
    if (shimHoldAnswer(c_, l)) return;
    if (shimIsReplace(l)) {
      std::lock_guard lk(replaceMu_);
      auto k = old();
      if (k && replaceOldKeeper(c_, k->Pid)) {
        setOld(std::nullopt);
        std::string st;
        {
          std::lock_guard l2(lastMu_);
          st = lastState_;
        }
        int n = markLiveTabsWant(deskStateDir(c_), st);
        if (n > 0)
          deskLog(c_, fmt::format("tabs.json: {} tab(s) the old keeper ran live marked want running; the next keeper "
                                  "resumes them (claude --resume, same session)",
                                  n));
      }
      return;
    }
    passOn(std::move(l));
  };
  for (;;) {
    auto ch = r.chunk();
    if (!ch || ch->empty()) break;
    line.append(*ch);
    if (line.back() == '\n') {
      handle(std::move(line));
      line.clear();
    }
  }
  if (!line.empty()) handle(std::move(line));
  done_.store(true);
  std::lock_guard lk(curMu_);
  if (cur_) cur_->closeWrite();
}

void shim::holdPublish(std::string& lastSent) {
  shimHold& h = theHold();
  bool on;
  int pid, n;
  int64_t since;
  std::vector<bgTab> tabs;
  {
    std::lock_guard lk(h.mu);
    on = h.on;
    pid = h.pid;
    n = h.n;
    since = secs(h.since);
    tabs = h.tabs;
  }
  ojson m;
  m["t"] = "h.update.wait";
  m["via"] = "shim";
  if (on) {
    m["n"] = n;
    m["line"] = n > 0 ? bgWaitLine(n, tabs) : std::string();
    m["since"] = since;
    m["tabs"] = bgTabsJSON(tabs, true);
    deskUpdWait w;
    w.Pid = pid;
    w.Since = since;
    w.N = n;
    w.Line = m["line"].get<std::string>();
    w.Tabs = tabs;
    (void)base::writeFileAtomic(sock_ + ".wait", base::jsonEncode(w.json(), false, false), 0600);
  } else {
    m["n"] = 0;
    m["line"] = "";
    m["tabs"] = ojson::array();
    (void)plat::removeFile(sock_ + ".wait");
  }
  std::string text = deskLine(m);
  if (text == lastSent) return;
  lastSent = text;
  toApp(text + "\n");
}

void shim::holdWatch(std::stop_token stop, std::shared_ptr<deskConn> conn) {
  auto period = envDuration("VEXMOOR_DESK_SHIM_HOLD_EVERY", std::chrono::seconds(5));
  std::string lastSent;
  holdPublish(lastSent);
  std::mutex m;
  std::condition_variable_any cv;
  shimHold& h = theHold();
  for (;;) {
    {
      std::unique_lock lk(m);
      if (cv.wait_for(lk, stop, period, [] { return false; }); stop.stop_requested()) return;
    }
    std::string st;
    {
      std::lock_guard lk(lastMu_);
      st = lastState_;
    }
    if (!shimHoldCheck(sock_, st)) {
      deskLog(c_,
              fmt::format("the old keeper's tabs have had no background command for {} (or the person chose Restart "
                          "anyway): saying hello as this vxm, so it steps down and the tabs resume in a new keeper",
                          base::durationText(deskBgSettleFor())));
      holdPublish(lastSent);
      {
        std::lock_guard lk(h.mu);
        h.released = true;
      }
      conn->close();
      return;
    }
    holdPublish(lastSent);
    std::optional<deskUpdWait> ask;
    {
      std::lock_guard lk(h.mu);
      if (h.n >= 1 && !h.asked && sysclock::now() >= h.askAt) {
        h.asked = true;
        h.rid = holdRid();
        ask = deskUpdWait{h.pid, secs(h.since), h.n, "", h.tabs, 0, ""};
      }
    }
    if (ask) {
      auto [title, text] = deskUpdAskText(*ask, unixNow());
      ojson q;
      q["t"] = "native.choose";
      {
        std::lock_guard lk(h.mu);
        q["rid"] = h.rid;
      }
      q["title"] = title;
      q["text"] = text;
      q["buttons"] = {"Wait", "Restart anyway"};
      toApp(deskLine(q) + "\n");
    }
  }
}

std::string shim::copyLines(deskConn& conn) {
  lineReader r(conn, kShimBuf);
  std::string cur;
  for (;;) {
    auto ch = r.chunk();
    if (!ch || ch->empty()) return {};
    // A whole line in the reader's buffer goes on from there; only a line that a read cut
    // is put together, in a buffer that keeps its room from line to line.
    std::string_view line = *ch;
    if (!cur.empty() || line.back() != '\n') {
      cur.append(*ch);
      line = cur;
    }
    if (line.back() != '\n' && cur.size() >= kShimBuf) {
      // An over-long line goes on piece by piece, the output lock held until its line feed.
      std::lock_guard lk(outMu_);
      if (c_.stdout_->write(cur)) return {};
      cur.clear();
      for (;;) {
        auto more = r.chunk();
        if (!more || more->empty()) return {};
        if (c_.stdout_->write(*more)) return {};
        if (more->back() == '\n') break;
      }
      continue;
    }
    if (line.back() != '\n') continue;
    if (line == kTaken || line == kOlder) return std::string(line);
    if (shimIsState(line)) {
      std::lock_guard lk(lastMu_);
      lastState_ = line;
    }
    {
      std::lock_guard lk(outMu_);
      if (c_.stdout_->write(line)) return {};
    }
    cur.clear();
  }
}

base::Error shim::startKeeper() {
  std::string dir = deskStateDir(c_);
  if (plat::SysError e = plat::makeFolders(dir, 0700)) return base::newError("make " + dir + ": " + e.text());
  std::string log = dir + "/keeper.log";
  auto opened = deskOpenLog(log);
  if (!opened) return base::newError("open " + log + ": " + opened.error().text());
  plat::Fd own = std::move(*opened);
  int fd = own.get();
  plat::FileInfo st;
  if (!plat::statFd(fd, st) && st.size > 1048576) (void)plat::truncateFd(fd, 0);
  auto argv = plat::procArgv(plat::currentPid());
  plat::SpawnOptions o;
  o.program = exe_;
  if (argv.size() > 1) o.args.assign(argv.begin() + 1, argv.end());
  else o.args = {"desk-host"};
  o.env = envSet(runEnvironment(), {"VXM_DESK_KEEPER=1"});
  o.cwd = plat::homeDir();
  // A session of its own: the keeper outlives the app's session and its terminal.
  o.newSession = true;
  o.nullStdio = true;
  o.stdoutFd = fd;
  o.stderrFd = fd;
  plat::Process p;
  plat::SysError rc = plat::startChild(o, p);
  if (rc && !o.cwd.empty()) {
    o.cwd.clear();
    rc = plat::startChild(o, p);
  }
  if (rc) return base::newError("start the session keeper " + exe_ + ": " + rc.text());
  // Its end is collected while this shim runs; a keeper that outlives the shim is reaped by
  // whoever inherits it.
  reapers_.emplace_back([proc = std::move(p)](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      int fds[1] = {proc.pidfd.get()};
      if (proc.pidfd.valid() && plat::pollReadable(fds, 200) == 0) {
        (void)plat::waitProcess(proc);
        return;
      }
      plat::ExitStatus es;
      if (!proc.pidfd.valid() && plat::tryWaitProcess(proc, es)) return;
      if (!proc.pidfd.valid()) std::this_thread::sleep_for(200ms);
    }
  });
  return {};
}

shim::dialed shim::keeperDial() {
  for (int attempt = 0; attempt < 4; attempt++) {
    auto conn = deskDial(sock_);
    if (!conn) {
      if (auto e = startKeeper()) return {nullptr, e};
      for (int i = 0; i < 100 && !conn; i++) {
        std::this_thread::sleep_for(50ms);
        conn = deskDial(sock_);
      }
      if (!conn) return {nullptr, base::newError("the session keeper did not start; see " + logPath())};
    }
    std::string st;
    {
      std::lock_guard lk(lastMu_);
      st = lastState_;
    }
    bool hold = shimHoldCheck(sock_, st);
    if (hold && attempt == 0) {
      int hp;
      {
        std::lock_guard lk(theHold().mu);
        hp = theHold().pid;
      }
      deskLog(c_, fmt::format("keeper {} is an older keeper whose tabs run background commands: this app says hello "
                              "without its newer vxm, so that keeper does not end them; it moves over once they end",
                              hp));
    }
    ojson hello;
    hello["t"] = "k.hello";
    hello["exe"] = hold ? std::string() : exe_;
    hello["pid"] = plat::currentPid();
    hello["handover"] = hold ? 0 : 1;
    hello["built"] = hold ? 0 : deskBuilt();
    hello["ver"] = buildID;
    if (hold) hello["hold"] = 1;
    (void)conn->writeAll(base::jsonEncode(hello, false, false) + "\n", 5s);
    auto line = conn->readLine(5s, kShimBuf);
    std::optional<nlohmann::json> ans;
    if (line)
      if (auto j = base::jsonParse(*line); j && j->is_object()) ans = *j;
    std::string t = ans ? msgStr(*ans, "t") : "";
    if (t == "k.ok") {
      int pid = static_cast<int>(msgNum(*ans, "pid", 0));
      int live = static_cast<int>(msgNum(*ans, "live", 0));
      bool hasBuilt = ans->contains("built");
      if (!hasBuilt && attempt <= 2 && stopOldKeeper(c_, pid, live)) {
        conn->close();
        continue;
      }
      if (hasBuilt || live <= 0) {
        setOld(std::nullopt);
      } else {
        deskLog(c_,
                fmt::format("keeper {} is an older vxm with {} live tabs: left running (its sessions would end); it "
                            "serves this app until they end or the computer restarts, or the person restarts it "
                            "(k.replace)",
                            pid, live));
        setOld(deskOldKeeper{pid, live});
      }
      return {conn, {}};
    }
    conn->close();
    if (t == "k.older") {
      std::string kexe = msgStr(*ans, "exe");
      deskLog(c_, fmt::format("keeper {} runs a newer vxm (built {}, {}) than this app's (built {}): this app's agents "
                              "page does not start",
                              msgNum(*ans, "pid", 0), deskBuiltWords(msgNum(*ans, "built", 0)), kexe,
                              deskBuiltWords(deskBuilt())));
      return {nullptr, base::errorf("{}: a newer copy of Vexmoor ({}) runs this computer's agent sessions; quit this "
                                    "older copy",
                                    base::newError("older vxm"), kexe)};
    }
    if (t == "k.upgrade") {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    // The keeper is going away: wait until its socket stops answering.
    for (int i = 0; i < 60; i++) {
      auto probe = deskDial(sock_);
      if (!probe) break;
      probe->close();
      std::this_thread::sleep_for(50ms);
    }
  }
  return {nullptr, base::newError("could not reach the session keeper at " + sock_)};
}

base::Error shim::run() {
  sock_ = deskKeeperSock(c_);
  exe_ = plat::executablePath();
  if (exe_.empty()) return base::newError("this program's path cannot be found");
  sendShim();
  std::jthread input([this] { inputTask(); });
  // Ends the input task's wait on the app's pipe before it is joined, so a shim that ends
  // while the app still holds its input open does not wait for the app's next line.
  struct stopInput {
    base::CancelFunc& f;
    ~stopInput() { f(); }
  } stop{cancel_};
  auto finish = [&](base::Error e) {
    setCurrent(nullptr);
    return e;
  };
  for (;;) {
    { std::lock_guard lk(replaceMu_); }
    auto d = keeperDial();
    if (d.err) return finish(d.err);
    if (old()) sendShim();
    if (!ends_.empty()) {
      std::string acct;
      {
        std::lock_guard lk(lastMu_);
        acct = lastAccount_;
      }
      if (!acct.empty()) (void)d.conn->writeAll(acct, 5s);
      (void)d.conn->writeAll("{\"t\":\"h.hx.hello\"}\n", 5s);
      toApp("{\"t\":\"swap.resync\"}\n");
    }
    setCurrent(d.conn);
    if (done_.load()) {
      d.conn->closeWrite();
    }
    bool holding;
    {
      std::lock_guard lk(theHold().mu);
      holding = theHold().on;
    }
    std::jthread watch;
    if (holding) watch = std::jthread([this, conn = d.conn](std::stop_token stop) { holdWatch(stop, conn); });
    std::string end = copyLines(*d.conn);
    if (watch.joinable()) {
      watch.request_stop();
      watch.join();
    }
    setCurrent(nullptr);
    d.conn->close();
    if (end == kOlder) {
      deskLog(c_,
              fmt::format("this app's vxm (built {}) is older than the keeper's new app: this app's agents page ends",
                          deskBuiltWords(deskBuilt())));
      return finish(
          base::newError("a newer copy of Vexmoor runs this computer's agent sessions now; quit this older copy"));
    }
    if (done_.load() || end == kTaken) return finish({});
    if (theHold().takeReleased()) continue;
    auto now = steady::now();
    ends_.push_back(now);
    if (ends_.size() >= 5 && now - ends_[ends_.size() - 5] < 60s)
      return finish(base::newError("the session keeper keeps ending; see " + logPath()));
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

// ---- line tests

bool shimIsState(std::string_view line) {
  return line.find("\"t\":\"h.state\"") != std::string_view::npos && parsesAs(line, "h.state");
}
bool shimIsHello(std::string_view line) { return base::hasPrefix(base::trimSpace(line), "{\"t\":\"h.hello\""); }
bool shimIsReplace(std::string_view line) {
  return base::hasPrefix(base::trimSpace(line), "{\"t\":\"k.replace\"") && parsesAs(line, "k.replace");
}
bool shimIsAccount(std::string_view line) {
  return line.find("\"h.account\"") != std::string_view::npos && parsesAs(line, "h.account");
}

int markLiveTabsWant(const std::string& stateDir, std::string_view stateLine) {
  if (stateLine.empty()) return 0;
  auto st = base::jsonParse(stateLine);
  if (!st || !st->is_object()) return 0;
  auto member = [](const nlohmann::json& o, const char* k) -> const nlohmann::json* {
    for (auto it = o.begin(); it != o.end(); ++it)
      if (base::lower(it.key()) == k) return &it.value();
    return nullptr;
  };
  auto str = [&](const nlohmann::json& o, const char* k) {
    auto* v = member(o, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto num = [&](const nlohmann::json& o, const char* k) -> int64_t {
    auto* v = member(o, k);
    return v && v->is_number() ? v->get<int64_t>() : 0;
  };
  const nlohmann::json* tabs = member(*st, "tabs");
  if (!tabs || !tabs->is_array()) return 0;
  std::set<std::string> wanted;
  auto key = [](const std::string& p, const std::string& s) { return p + std::string(1, '\0') + s; };
  for (const auto& t : *tabs) {
    if (!t.is_object()) continue;
    auto* lv = member(t, "live");
    std::string kind = str(t, "kind");
    if (lv && lv->is_boolean() && lv->get<bool>() && !str(t, "sid").empty() && (kind.empty() || kind == "agent"))
      wanted.insert(key(str(t, "provider"), str(t, "sid")));
  }
  if (wanted.empty()) return 0;
  std::string path = stateDir + "/tabs.json";
  nlohmann::json rows = nlohmann::json::array();
  auto body = base::readRegularFile(path, 64 << 20);
  if (!body && base::isNotRegular(body.error())) return 0;  // the keeper sets it aside
  if (body) {
    auto j = base::jsonParse(*body);
    if (!j || !(j->is_array() || j->is_null())) return 0;
    if (j->is_array()) rows = *j;
    for (const auto& r : rows)
      if (!r.is_object()) return 0;
  }
  int count = 0;
  auto rowStr = [](const nlohmann::json& r, const char* k) {
    auto it = r.find(k);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (auto& r : rows) {
    std::string k = key(rowStr(r, "Provider"), rowStr(r, "Sid"));
    if (!wanted.count(k)) continue;
    wanted.erase(k);
    auto w = r.find("Want");
    if (w == r.end() || !w->is_string() || w->get<std::string>().empty()) {
      r["Want"] = "running";
      count++;
    }
  }
  for (const auto& t : *tabs) {
    if (!t.is_object()) continue;
    std::string k = key(str(t, "provider"), str(t, "sid"));
    if (!wanted.count(k)) continue;
    wanted.erase(k);
    nlohmann::json r;
    r["Provider"] = str(t, "provider");
    r["Title"] = str(t, "title");
    r["Sid"] = str(t, "sid");
    r["Cwd"] = str(t, "cwd");
    r["Last"] = num(t, "last");
    r["Started"] = num(t, "started");
    r["Want"] = "running";
    rows.push_back(std::move(r));
    count++;
  }
  if (count == 0) return 0;
  // nlohmann's plain json keeps object members sorted by key, as the file wants them.
  if (base::writeFileAtomic(path, rows.dump(1), 0600)) return 0;
  return count;
}

base::Error deskShim(client& c, const base::Context& ctx) {
  auto [cx, cancel] = base::withCancel(ctx);
  shim s(c, cx, cancel);
  return s.run();
}

}  // namespace vxm
