// The keeper: one long-lived process per socket that owns the desk host and its tabs, so they
// outlive app restarts. Apps reach it through their shims; the newest hello wins; it steps down
// for a newer build once its tabs are quiet and no background command runs.
#include <list>
#include <thread>

#include "base/crypto.h"
#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/loginstore.h"
#include "core/version.h"
#include "keeper.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/signals.h"
#include "plat/unixsock.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::string_view kTaken = "{\"t\":\"k.taken\"}\n";
constexpr std::string_view kOlder = "{\"t\":\"k.older\"}\n";
constexpr std::string_view kRetire = "{\"t\":\"k.retire\"}\n";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct retireAsk {
  int pid = 0;
  std::string exe;
  int64_t built = 0;
  steady::time_point at;
};

// A socket folder outside the state folder is used only when it is ours alone.
bool ownPrivateFolder(const std::string& dir) {
  long uid = -1;
  unsigned mode = 0;
  return !plat::folderOwner(dir, uid, mode) && uid == plat::ownUid() && (mode & 0077) == 0;
}

}  // namespace

std::string deskKeeperSock(const client& c, std::string* why) {
  std::string s = plat::getEnv("VEXMOOR_DESK_KEEPER_SOCK");
  if (!s.empty()) return s;
  std::string p = deskStateDir(c) + "/host.sock";
  if (p.size() < 100) return p;
  std::string h = base::encodeHex(base::sha256(p).substr(0, 5));
  // The runtime folder is the user's own; the shared temporary folder only holds a folder we
  // made and nobody else can enter.
  std::string rt = plat::runtimeDir();
  if (!rt.empty()) return rt + "/vxm-desk-" + h + "/host.sock";
  std::string dir = plat::tempDir() + "/vxm-desk-" + h;
  (void)plat::makeFolders(dir, 0700);
  if (ownPrivateFolder(dir)) return dir + "/host.sock";
  // Anyone may take that name first. The state folder is ours alone, and a socket path too
  // long for an address is bound through a descriptor of its folder.
  if (why)
    *why = fmt::format("{} is not this user's own private folder: the socket is {}, bound through its folder", dir, p);
  return p;
}

// ---- the output wire

base::Error deskWire::write(std::string_view data) {
  std::shared_ptr<deskConn> conn;
  {
    std::lock_guard lk(mu);
    conn = c;
  }
  if (conn && conn->writeAll(data, 5s)) {
    if (drop(conn)) conn->close();
  }
  return {};
}

void deskWire::takeBuilt(const std::shared_ptr<deskConn>& conn, int64_t b) {
  std::shared_ptr<deskConn> old;
  {
    std::lock_guard lk(mu);
    old = std::exchange(c, conn);
    built = b;
  }
  if (old && old != conn) {
    (void)old->writeAll(kTaken, 500ms);
    old->close();
  }
}

bool deskWire::tellOlder(int64_t b) {
  std::shared_ptr<deskConn> old;
  {
    std::lock_guard lk(mu);
    if (!c || b <= 0 || built >= b) return false;
    old = std::exchange(c, nullptr);
  }
  (void)old->writeAll(kOlder, 500ms);
  old->close();
  return true;
}

bool deskWire::drop(const std::shared_ptr<deskConn>& conn) {
  std::lock_guard lk(mu);
  if (c != conn || !c) return false;
  c.reset();
  return true;
}

void deskWire::hangUp() {
  std::shared_ptr<deskConn> old;
  {
    std::lock_guard lk(mu);
    old = std::exchange(c, nullptr);
  }
  if (old) old->close();
}

bool deskWire::up() {
  std::lock_guard lk(mu);
  return c != nullptr;
}

// ---- a new program file

newExeResult deskKeeperNewExe(const std::string& path, const std::optional<plat::FileInfo>& start,
                              const std::optional<plat::FileInfo>& seen, const std::optional<plat::FileInfo>& decided,
                              std::chrono::nanoseconds minAge, bool handoverMarker) {
  newExeResult r;
  if (path.empty() || !start) return r;
  plat::FileInfo st;
  if (plat::statPath(path, true, st) || st.type != plat::FileType::regular || plat::sameFile(st, *start)) return r;
  if (decided && plat::sameFile(st, *decided)) return r;
  r.seen = st;
  bool changed = !(seen && plat::sameFile(st, *seen) && st.size == seen->size && st.mtimeNs == seen->mtimeNs);
  int64_t ageNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      st.mtimeNs;
  if (changed || ageNs < minAge.count()) return r;
  auto body = base::readFile(path, 512u << 20);
  const char* marker = handoverMarker ? "VXM_DESK_HANDOVER" : kBgWaitMarker;
  if (!body || body->find(marker) == std::string::npos) {
    r.decidedWithoutMarker = true;
    return r;
  }
  r.found = true;
  return r;
}

// ---- the keeper

namespace {

struct keeperListenResult {
  plat::Fd listener;
  plat::Fd lock;
  base::Error err;
};

keeperListenResult keeperListen(const std::string& sock, const std::function<void(const std::string&)>& logf) {
  keeperListenResult r;
  std::string dir = sock.substr(0, sock.rfind('/'));
  if (dir.empty()) dir = "/";
  if (plat::SysError e = plat::makeFolders(dir, 0700)) {
    r.err = base::newError("make " + dir + ": " + e.text());
    return r;
  }
  if (plat::SysError e = plat::chmodPath(dir, 0700)) {
    r.err = base::newError("chmod " + dir + ": " + e.text());
    return r;
  }
  auto opened = plat::openFd(
      sock + ".lock", plat::oflags::readWrite | plat::oflags::create | plat::oflags::noFollow | plat::nfflags::nonBlock,
      0600);
  if (!opened) {
    r.err = base::newError("open " + sock + ".lock: " + opened.error().text());
    return r;
  }
  plat::Fd lock = std::move(*opened);
  // Another keeper may be letting go right now: the lock is tried for 2 s before giving up.
  plat::SysError got;
  for (auto until = steady::now() + 2s;;) {
    got = plat::lockFirstByte(lock.get(), false);
    if (!got.is(plat::errWouldBlock) || steady::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  if (got.is(plat::errWouldBlock)) {
    logf(fmt::format("another keeper holds {}.lock", sock));
    return r;
  }
  if (got) {
    r.err = base::newError("lock " + sock + ".lock: " + got.text());
    return r;
  }
  if (auto probe = deskDial(sock)) {
    probe->close();
    logf(fmt::format("{} is in use", sock));
    return r;
  }
  (void)plat::removeFile(sock);
  auto listening = plat::unixListen(sock);
  if (!listening) {
    r.err = base::newError("listen on " + sock + ": " + listening.error().text());
    return r;
  }
  r.listener = std::move(*listening);
  (void)plat::chmodPath(sock, 0600);
  r.lock = std::move(lock);
  return r;
}

class keeper {
 public:
  keeper(client& c, const base::Context& ctx) : c_(c), ctx_(ctx) {}
  base::Error run();

 private:
  void log(const std::string& text) { (void)c_.stderr_->write(logLine("keeper", text)); }
  int live();
  void acceptLoop();
  void serve(std::shared_ptr<deskConn> conn);
  bool bgWait(const std::string& reason);
  void exeWatch(std::stop_token st);
  void endListening();

  client& c_;
  base::Context ctx_;  // ends on SIGTERM and SIGHUP
  std::string sock_, sockWhy_;
  plat::Fd listener_, lock_;
  std::string exe_;
  std::optional<plat::FileInfo> ownId_;
  int64_t built_ = 0;
  std::shared_ptr<deskWire> wire_;
  std::unique_ptr<deskHost> host_;
  std::mutex askMu_;
  std::optional<retireAsk> ask_;
  std::atomic<bool> down_{false}, claim_{false};
  std::mutex busyMu_;
  steady::time_point lastBusy_;
  std::atomic<int64_t> lastCount_{-1};
  std::chrono::nanoseconds settle_{}, quiet_{}, idle_{};
  std::mutex connsMu_;
  std::list<std::weak_ptr<deskConn>> conns_;
  base::TaskGroup tasks_;
};

int keeper::live() {
  int n = 0;
  for (auto& t : host_->tabList()) {
    std::lock_guard tl(t->mu);
    if (t->p) n++;
  }
  return n;
}

void keeper::endListening() {
  plat::shutdownBoth(listener_.get());
  (void)plat::removeFile(sock_);
}

void keeper::acceptLoop() {
  for (;;) {
    plat::Fd fd = plat::unixAccept(listener_.get()).value_or(plat::Fd());
    if (!fd.valid()) return;
    if (down_.load()) return;
    // Only this user's own programs may drive the tabs: another user's connection is closed
    // before a byte of it is read.
    if (plat::peerUid(fd.get()) != plat::ownUid()) continue;
    auto conn = std::make_shared<deskConn>(std::move(fd));
    {
      std::lock_guard lk(connsMu_);
      conns_.remove_if([](const auto& w) { return w.expired(); });
      conns_.push_back(conn);
    }
    tasks_.go([this, conn](const base::Context&) { serve(conn); });
  }
}

void keeper::serve(std::shared_ptr<deskConn> conn) {
  auto line = conn->readLine(5s, 65536);
  if (!line) {
    conn->close();
    return;
  }
  auto j = base::jsonParse(*line);
  if (!j || !j->is_object() || msgStr(*j, "t") != "k.hello" || claim_.load()) {
    conn->close();
    return;
  }
  std::string exe = msgStr(*j, "exe");
  int pid = static_cast<int>(msgNum(*j, "pid", 0));
  int64_t built = msgNum(*j, "built", 0);
  int n = live();
  bool other = false;
  if (!exe.empty() && ownId_) {
    plat::FileInfo st;
    if (!plat::statPath(exe, true, st) && !plat::sameFile(st, *ownId_)) other = true;
  }
  if (other) {
    if (built_ > 0 && built < built_) {
      log(fmt::format("app {} runs an older vxm ({}, built {}; this keeper's built {}): turned away", pid, exe,
                      deskBuiltWords(built), deskBuiltWords(built_)));
      ojson m;
      m["t"] = "k.older";
      m["pid"] = plat::currentPid();
      m["built"] = built_;
      m["ver"] = buildID;
      m["exe"] = exe_;
      (void)conn->writeAll(base::jsonEncode(m, false, false) + "\n", 5s);
      conn->close();
      return;
    }
    if (n == 0) {
      log(fmt::format("app {} runs another vxm ({}, built {}): stepping down", pid, exe, deskBuiltWords(built)));
      down_.store(true);
      endListening();
      removeKeeperInfo(sock_);
      if (wire_->tellOlder(built)) log("the attached app runs an older vxm: told it so");
      host_->shutdown();
      (void)conn->writeAll(kRetire, 5s);
      conn->close();
      wire_->hangUp();
      return;
    }
    if (built > 0 && built_ > 0 && built_ < built) {
      bool stored = false;
      {
        std::lock_guard lk(askMu_);
        if (!ask_) {
          ask_ = retireAsk{pid, exe, built, steady::now()};
          stored = true;
        }
      }
      if (stored)
        log(
            fmt::format("app {} runs a newer vxm ({}, built {}): this keeper steps down once its {} live tabs are "
                        "quiet; they resume in the new one",
                        pid, exe, deskBuiltWords(built), n));
    } else {
      log(fmt::format("app {} runs another vxm ({}); {} live tabs keep this one", pid, exe, n));
    }
  }
  ojson ok;
  ok["t"] = "k.ok";
  ok["pid"] = plat::currentPid();
  ok["live"] = n;
  ok["built"] = built_;
  ok["ver"] = buildID;
  ok["exe"] = exe_;
  (void)conn->writeAll(base::jsonEncode(ok, false, false) + "\n", 5s);
  wire_->takeBuilt(conn, built);
  log(fmt::format("app {} attached; {} live tabs", pid, n));
  host_->updWait->resend(*host_);
  host_->readLoop(*conn, base::Context::background());
  if (wire_->drop(conn)) {
    {
      std::lock_guard lk(busyMu_);
      lastBusy_ = steady::now();
    }
    log(fmt::format("app {} left; {} live tabs kept", pid, live()));
  }
  conn->close();
}

bool keeper::bgWait(const std::string& reason) {
  if (host_->updWait->force.load()) return false;
  auto r = host_->bgSettled(settle_);
  if (r.settled) {
    lastCount_.store(-1);
    host_->updWait->clear(*host_);
    return false;
  }
  if (lastCount_.exchange(r.n) != r.n) {
    if (r.n <= 0) {
      log(fmt::format("{}; the last background command ended: this keeper restarts after {} with none", reason,
                      base::durationText(settle_)));
    } else {
      std::string names;
      for (size_t i = 0; i < r.tabs.size(); i++) names += (i ? ", " : "") + r.tabs[i].Name;
      log(fmt::format("{}, but {} background commands run in {}: this keeper waits until they end, then restarts",
                      reason, r.n, names));
    }
  }
  host_->updWait->note(*host_, r.n, r.tabs, wire_->up());
  return true;
}

void keeper::exeWatch(std::stop_token st) {
  auto period = envDuration("VEXMOOR_DESK_KEEPER_EXE_CHECK", 15s);
  std::optional<plat::FileInfo> seen, decided;
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lk(m);
      if (cv.wait_for(lk, st, period, [] { return false; }); st.stop_requested()) return;
    }
    if (down_.load()) return;
    auto r = deskKeeperNewExe(exe_, ownId_, seen, decided, period, false);
    seen = r.seen;
    if (r.decidedWithoutMarker) decided = r.seen;
    if (!r.found) continue;
    bool expected = false;
    if (!claim_.compare_exchange_strong(expected, true)) continue;
    bool wait = bgWait("its vxm was replaced on disk");
    if (!wire_->up() || !host_->quietForRestart() || wait || down_.load()) {
      claim_.store(false);
      continue;
    }
    bool force = host_->updWait->force.load();
    log(
        fmt::format("this keeper's vxm was replaced on disk ({}) and its {} live tabs {}: ending, so the app starts "
                    "the new one and it resumes them",
                    exe_, live(),
                    force ? "are idle; the person chose Restart anyway, so background commands still running end with "
                            "their tabs"
                          : "are idle with no background command"));
    host_->updWait->clear(*host_);
    down_.store(true);
    endListening();
    host_->shutdown();
    (void)plat::removeFile(sock_ + ".wait");
    plat::exitNow(0);
  }
}

base::Error keeper::run() {
  sock_ = deskKeeperSock(c_, &sockWhy_);
  if (std::string h = plat::getEnv("VXM_DESK_HANDOVER"); !h.empty()) {
    // This system never adopts the processes of an image before: the file is taken away so
    // it is not read twice, and the keeper ends before it listens or touches a tab.
    plat::unsetEnv("VXM_DESK_HANDOVER");
    auto body = base::readFile(h, 64 << 20);
    (void)plat::removeFile(h);
    base::Error why;
    if (!body) {
      why = body.error();
    } else if (auto rec = base::jsonParse(*body); !rec || !rec->is_object()) {
      why = rec ? base::newError("the hand-over file holds no JSON object") : rec.error();
    } else {
      why = base::newError("no exec on Linux");
    }
    log("handover from the image before: " + why.text());
    return base::errorf("handover from the image before: {}", why);
  }
  auto lr = keeperListen(sock_, [this](const std::string& s) { log(s); });
  if (lr.err) return lr.err;
  if (!lr.listener.valid()) return {};
  listener_ = std::move(lr.listener);
  lock_ = std::move(lr.lock);
  (void)plat::chmodPath(sock_, 0600);
  exe_ = plat::executablePath();
  plat::FileInfo id;
  if (!exe_.empty() && !plat::statRunningProgram(id)) ownId_ = id;
  built_ = deskBuilt();
  (void)writeKeeperInfo(sock_);
  log(fmt::format("up on {} ({}, vxm {} built {})", sock_, exe_, buildID, deskBuiltWords(built_)));
  if (!sockWhy_.empty()) log(sockWhy_);

  // Processes a tab's program leaves behind, outside its session, stay this keeper's children.
  (void)plat::setChildSubreaper(true);
  quiet_ = [] {
    auto d = parseGoDuration(plat::getEnv("VEXMOOR_DESK_RETIRE_QUIET"));
    return d ? *d : std::chrono::nanoseconds(5s);
  }();
  idle_ = envDuration("VEXMOOR_DESK_KEEPER_IDLE", 10s);
  wire_ = std::make_shared<deskWire>();
  host_ = std::make_unique<deskHost>(c_, wire_);
  host_->start();
  log(host_->tabsHeld);
  settle_ = deskBgSettleFor();
  lastCount_.store(-1);
  host_->updWait->file = sock_ + ".wait";
  host_->updWait->logf = [this](const std::string& s) { log(s); };
  (void)plat::removeFile(sock_ + ".wait");
  {
    std::lock_guard lk(busyMu_);
    lastBusy_ = steady::now();
  }

  std::jthread accept([this] { acceptLoop(); });
  std::jthread watch([this](std::stop_token st) { exeWatch(st); });

  for (;;) {
    if (ctx_.waitFor(250ms)) {
      int sig = signalCode().load() - 128;
      log(fmt::format("{}: ending {} live tabs",
                      sig == plat::sigHup    ? "SIGHUP"
                      : sig == plat::sigTerm ? "SIGTERM"
                                             : "told to end",
                      live()));
      break;
    }
    std::optional<retireAsk> ask;
    {
      std::lock_guard lk(askMu_);
      ask = ask_;
    }
    if (ask && !down_.load() && !claim_.load()) {
      bool quiet = true;
      int64_t now = nowMs();
      for (auto& t : host_->tabList()) {
        std::lock_guard tl(t->mu);
        if (t->p && now - t->lastOut.load() < std::chrono::duration_cast<std::chrono::milliseconds>(quiet_).count())
          quiet = false;
      }
      bool wait = bgWait("an app on a newer vxm is attached");
      bool force = host_->updWait->force.load();
      if (!wait && (quiet || steady::now() - ask->at > 600s || force)) {
        log(fmt::format("stepping down for app {}'s newer vxm ({}, built {}): {} live tabs end here and resume there{}",
                        ask->pid, ask->exe, deskBuiltWords(ask->built), live(),
                        force ? " (the person chose Restart anyway: background commands still running end with their "
                                "tabs)"
                              : ""));
        host_->updWait->clear(*host_);
        down_.store(true);
        endListening();
        removeKeeperInfo(sock_);
        host_->shutdown();
        wire_->hangUp();
        break;
      }
    }
    bool busy = wire_->up() || live() > 0;
    std::lock_guard lk(busyMu_);
    if (busy) {
      lastBusy_ = steady::now();
    } else if (steady::now() - lastBusy_ >= idle_ || down_.load()) {
      break;
    }
  }

  if (!down_.exchange(true)) {
    endListening();
    host_->shutdown();
  }
  wire_->hangUp();
  {
    std::lock_guard lk(connsMu_);
    for (auto& w : conns_)
      if (auto cn = w.lock()) cn->close();
  }
  watch.request_stop();
  accept.join();
  watch.join();
  tasks_.stop();
  host_->cancel();
  host_.reset();
  removeKeeperInfo(sock_);
  (void)plat::removeFile(sock_ + ".wait");
  log("down");
  return {};
}

}  // namespace

base::Error deskKeeperMain(client& c, const base::Context& ctx) {
  keeper k(c, ctx);
  return k.run();
}

}  // namespace vxm
