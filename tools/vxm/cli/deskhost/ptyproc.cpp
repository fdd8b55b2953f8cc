// A tab's program on a pseudo terminal of its own. The program leads a new session; what a
// job object holds elsewhere is here a cgroup of the tab's own where the system lets this
// process make one, else that session, the program's descendants and every process that
// carries the tab's mark in its environment, ended together when the program exits or the tab
// closes.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "deskhost/host.h"
#include "plat/cgroup.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/pty.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"

namespace vxm {

namespace {

/// A system error value; which one stays inspectable.
class sysError : public base::ErrorNode {
 public:
  explicit sysError(plat::SysError err) : err(err) {}
  std::string text() const override { return err.text(); }
  plat::SysError err;
};

// The variable that marks every process a tab started, whatever session or parent it took on
// the way: the host's pid, the host's start time and the tab's number, dot-separated.
constexpr std::string_view kTabMark = "VXM_DESK_TAB";
const char* const kCgroupPrefix = "vxm-desk-";

// Where this process keeps its tabs, chosen at the host's start: a cgroup folder of its own
// beneath the one it runs in, else nothing (sessions, descendants and the mark). It also keeps
// the orphans this process inherited as a subreaper, by the tab they came from.
struct tabHome {
  std::mutex mu;
  bool started = false;
  std::string base;    // "PID.START" of this process
  std::string hostCg;  // empty: no cgroup
  std::string why;     // what the host's start found, for its log
  int next = 0;
  std::map<int, std::string> programs;  // a tab's program pid -> its mark
  struct orphan {
    uint64_t start = 0;
    std::string mark;
  };
  std::map<int, orphan> orphans;

  static tabHome& get() {
    static tabHome h;
    return h;
  }
};

bool hostAlive(const std::string& base) {
  size_t dot = base.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  int pid = std::atoi(base.substr(0, dot).c_str());
  uint64_t start = std::strtoull(base.c_str() + dot + 1, nullptr, 10);
  return pid > 0 && start != 0 && plat::processStartTime(pid) == start;
}

// The "PID.START" part of a mark ("PID.START.N").
std::string markHost(const std::string& mark) {
  size_t last = mark.rfind('.');
  return last == std::string::npos ? std::string() : mark.substr(0, last);
}

// Records the children this process inherited from its tabs and reaps those that ended.
// Called with the home's lock held.
void orphanScanLocked(tabHome& h) {
  int self = plat::currentPid();
  for (const auto& c : plat::childrenOf(self)) {
    if (h.programs.count(c.pid)) continue;
    if (auto it = h.orphans.find(c.pid); it != h.orphans.end() && it->second.start == c.startTime) continue;
    std::string mark = plat::processEnvValue(c.pid, kTabMark);
    if (mark.empty() || markHost(mark) != h.base) {
      // A process that cleared its environment is still known by the group or session it
      // left its tab's program in.
      mark.clear();
      for (const auto& [pid, m] : h.programs)
        if (c.session == pid || c.pgrp == pid) mark = m;
    }
    if (!mark.empty()) h.orphans[c.pid] = {c.startTime, mark};
  }
  for (auto it = h.orphans.begin(); it != h.orphans.end();)
    it = plat::reapIfEnded(it->first) ? h.orphans.erase(it) : std::next(it);
}

// After the program and its session have gone, the reader takes what the terminal still holds
// for at most this long (the kernel hands the last bytes over asynchronously).
constexpr int drainMs = 200;

class linuxPty final : public ptyProc, public jobPty {
 public:
  linuxPty(plat::PtyProcess pp, std::string mark, std::string cg)
      : proc_(std::move(pp.proc)), master_(std::move(pp.master)), mark_(std::move(mark)), cg_(std::move(cg)) {
    pid_ = proc_.pid;
    {
      auto& h = tabHome::get();
      std::lock_guard lk(h.mu);
      h.programs[pid_] = mark_;
    }
    start_ = plat::processStartTime(pid_);
    progFd_ = plat::pidfdOpen(pid_);
    (void)plat::setNonBlocking(master_.get(), true);
    watcher_ = std::jthread([this] { watch(); });
  }

  ~linuxPty() override {
    if (!exited_.load()) Close();
    if (watcher_.joinable()) watcher_.join();
  }

  base::Error Close() override {
    endJob(true);
    if (!exited_.load()) (void)plat::pidfdSignal(progFd_.get(), plat::sigKill);
    inClosed_.store(true);
    inEnd_.signal();
    return {};
  }

  base::Chan<int>& Done() override { return done_; }
  int Pid() const override { return pid_; }

  base::Result<size_t> Read(std::span<char> buf) override {
    bool ending = false;
    // Output that is waiting is read at once: the poll is only for waiting, and a busy
    // program's pty drains with one call per read instead of two.
    if (auto r = plat::readSome(master_.get(), buf); !r.err && r.n > 0) return more(buf, static_cast<size_t>(r.n));
    for (;;) {
      int ready;
      if (ending) {
        int fds[] = {master_.get()};
        ready = plat::pollReadable(fds, drainMs);
        if (ready != 0) return std::unexpected(base::errEOF);
      } else {
        int fds[] = {master_.get(), outEnd_.fd()};
        ready = plat::pollReadable(fds, -1);
        if (ready == -2) return std::unexpected(base::errEOF);
      }
      if (ready == 1) {
        ending = true;
        continue;
      }
      auto r = plat::readSome(master_.get(), buf);
      if (r.err.is(plat::errWouldBlock)) continue;
      if (r.err || r.n == 0) return std::unexpected(base::errEOF);  // EIO: every slave handle closed
      return more(buf, static_cast<size_t>(r.n));
    }
  }

  bool WaitOutput(int ms) override {
    int fds[] = {master_.get(), outEnd_.fd()};
    return plat::pollReadable(fds, ms) != -1;
  }

  base::Result<size_t> ReadReady(std::span<char> buf) override {
    auto r = plat::readSome(master_.get(), buf);
    if (!r.err && r.n > 0) return static_cast<size_t>(r.n);
    if (!r.err.is(plat::errWouldBlock)) return std::unexpected(base::errEOF);
    // Once the program has ended, what it left comes within the drain, then the end.
    return exited_.load() ? Read(buf) : base::Result<size_t>(size_t{0});
  }

  base::Error Resize(int rows, int cols) override {
    std::lock_guard lk(jobMu_);
    if (exited_.load()) return {};
    if (plat::SysError rc = plat::resizePty(master_.get(), cols, rows); rc)
      return base::errorf("resize: {}", base::makeError<sysError>(rc));
    return {};
  }

  base::Result<size_t> Write(std::string_view b) override {
    size_t done = 0;
    while (done < b.size()) {
      if (inClosed_.load()) return std::unexpected(base::newError("the tab's input is closed"));
      auto r = plat::writeSome(master_.get(), b.substr(done));
      if (r.err.is(plat::errWouldBlock)) {
        (void)plat::waitIO(master_.get(), true, inEnd_.fd(), -1);  // woken by Close: checked above
        continue;
      }
      if (r.err) return std::unexpected(base::makeError<sysError>(r.err));
      done += static_cast<size_t>(r.n);
    }
    return done;
  }

  base::Result<size_t> WriteReady(std::string_view b) override {
    if (inClosed_.load()) return std::unexpected(base::newError("the tab's input is closed"));
    auto r = plat::writeSome(master_.get(), b);
    if (r.err.is(plat::errWouldBlock)) return size_t{0};
    if (r.err) return std::unexpected(base::makeError<sysError>(r.err));
    return static_cast<size_t>(r.n);
  }

  std::vector<int> JobPids() override {
    std::lock_guard lk(jobMu_);
    if (!jobLive_) return {};
    if (!cg_.empty()) {
      std::vector<int> out = plat::cgroupProcs(cg_);
      if (out.size() > 1024) out.resize(1024);
      return out;
    }
    std::vector<int> out = plat::sessionMembers(pid_);
    for (int d : plat::descendants(pid_))
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    if (out.size() > 1024) out.resize(1024);
    return out;
  }

 private:
  // The pty hands its output over a few KiB at a time: what is already waiting behind a read
  // joins it, so a busy program's output goes on in one piece per buffer, not one per few
  // KiB, and a lone key's echo costs one more call that finds nothing. An end met here is
  // left for the next read.
  size_t more(std::span<char> buf, size_t n) {
    while (buf.size() - n >= kMoreRoom) {
      auto r = plat::readSome(master_.get(), buf.subspan(n));
      if (r.err || r.n <= 0) break;
      n += static_cast<size_t>(r.n);
    }
    return n;
  }
  static constexpr size_t kMoreRoom = 4096;

  void watch() {
    plat::ExitStatus st = plat::waitProcess(proc_);
    int code = st.code < 0 ? 0 : st.code;
    exited_.store(true);
    endJob(false);
    {
      auto& h = tabHome::get();
      std::lock_guard lk(h.mu);
      h.programs.erase(pid_);
    }
    (void)done_.trySend(code);
    done_.close();
    outEnd_.signal();
    // The killed processes leave their cgroup as they end; an empty one is removed.
    for (int i = 0; !cg_.empty() && i < 200 && plat::cgroupRemove(cg_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Ends what the program left: its descendants deepest first, then the rest of its session,
  // then (when asked and still running) the program. Each pid is signalled only while it is
  // still the process that was found.
  void endJob(bool withProgram) {
    std::lock_guard lk(jobMu_);
    if (!jobLive_) return;
    jobLive_ = false;
    if (!cg_.empty()) {
      {
        // Noted first, so that the orphans about to end are reaped later.
        auto& h = tabHome::get();
        std::lock_guard hl(h.mu);
        orphanScanLocked(h);
      }
      (void)plat::cgroupKill(cg_);
      if (withProgram && !exited_.load()) (void)plat::pidfdSignal(progFd_.get(), plat::sigKill);
      return;
    }
    std::vector<std::pair<int, uint64_t>> victims;
    auto add = [&](int p) {
      if (p == pid_ || p <= 0) return;
      for (auto& v : victims)
        if (v.first == p) return;
      victims.emplace_back(p, plat::processStartTime(p));
    };
    if (withProgram && !exited_.load()) {
      // Preorder from the program, reversed: every child comes before its parent.
      std::vector<int> tree = plat::descendants(pid_);
      for (auto it = tree.rbegin(); it != tree.rend(); ++it) add(*it);
    }
    for (int p : plat::sessionMembers(pid_)) add(p);
    // What left the session: the orphans inherited from this tab with what they started, and
    // whatever else carries the tab's mark.
    std::vector<int> left;
    {
      auto& h = tabHome::get();
      std::lock_guard hl(h.mu);
      orphanScanLocked(h);
      for (const auto& [p, o] : h.orphans)
        if (o.mark == mark_) left.push_back(p);
    }
    for (int o : left) {
      std::vector<int> tree = plat::descendants(o);
      for (auto it = tree.rbegin(); it != tree.rend(); ++it) add(*it);
      add(o);
    }
    for (const auto& [p, m] : plat::processesWithEnv(kTabMark))
      if (m == mark_) add(p);
    for (auto& [p, startTime] : victims) (void)plat::signalChecked(p, startTime, plat::sigKill);
    if (withProgram && !exited_.load()) (void)plat::pidfdSignal(progFd_.get(), plat::sigKill);
  }

  plat::Process proc_;
  plat::Fd master_;
  std::string mark_, cg_;
  plat::Fd progFd_;
  int pid_ = -1;
  uint64_t start_ = 0;
  base::Chan<int> done_{1};
  std::atomic<bool> exited_{false}, inClosed_{false};
  std::mutex jobMu_;
  bool jobLive_ = true;
  plat::Event outEnd_, inEnd_;
  std::jthread watcher_;
};

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

base::Result<std::shared_ptr<ptyProc>> ptyStart(const std::vector<std::string>& argv, const std::string& dir,
                                                const std::vector<std::string>& env, int rows, int cols) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(base::newError("start: no program"));
  const std::string& name = argv[0];
  for (const auto& a : argv)
    if (hasNul(a))
      return std::unexpected(base::errorf("start {}: {}", name, base::newError("an argument holds a NUL byte")));
  for (const auto& e : env)
    if (hasNul(e))
      return std::unexpected(
          base::errorf("start {}: {}", name, base::newError("an environment entry holds a NUL byte")));
  (void)ptyHostStart();
  auto& h = tabHome::get();
  std::string mark, hostCg;
  {
    std::lock_guard lk(h.mu);
    mark = h.base + "." + std::to_string(++h.next);
    hostCg = h.hostCg;
  }
  plat::SpawnOptions o;
  o.program = name;
  o.args.assign(argv.begin() + 1, argv.end());
  std::vector<std::string> e;
  for (const auto& entry : env)
    if (!base::hasPrefix(entry, std::string(kTabMark) + "=")) e.push_back(entry);
  e.push_back(std::string(kTabMark) + "=" + mark);
  o.env = std::move(e);
  o.cwd = dir;
  // A dead host ends its tabs' programs at once; what else they started ends with the cgroup
  // or at the next host's start (`ptyHostStart`).
  plat::PtyExtras x{.parentDeathSignal = plat::sigKill};
  plat::PtyProcess pp;
  std::string cg;
  if (!hostCg.empty()) {
    cg = hostCg + "/tab-" + mark.substr(mark.rfind('.') + 1);
    (void)plat::cgroupMake(hostCg);  // gone when an earlier host of this process ended
    plat::SysError rc = plat::cgroupMake(cg);
    bool refused = static_cast<bool>(rc);
    if (!rc) {
      auto fd = plat::cgroupOpen(cg);
      if (fd) {
        x.cgroupFd = fd->get();
        rc = plat::spawnPtyWith(o, cols, rows, x, pp, &refused);
      } else {
        rc = fd.error();
        refused = true;
      }
    }
    if (!rc) return std::shared_ptr<ptyProc>(std::make_shared<linuxPty>(std::move(pp), mark, cg));
    (void)plat::cgroupRemove(cg);
    if (!refused) return std::unexpected(base::errorf("start {}: {}", name, base::makeError<sysError>(rc)));
    // The system will not start programs in that cgroup: this host's tabs go without one.
    std::lock_guard lk(h.mu);
    h.hostCg.clear();
    cg.clear();
    x.cgroupFd = -1;
  }
  if (plat::SysError rc = plat::spawnPtyWith(o, cols, rows, x, pp); rc)
    return std::unexpected(base::errorf("start {}: {}", name, base::makeError<sysError>(rc)));
  return std::shared_ptr<ptyProc>(std::make_shared<linuxPty>(std::move(pp), mark, cg));
}

std::string ptyHostStart() {
  auto& h = tabHome::get();
  std::lock_guard lk(h.mu);
  if (h.started) return h.why;
  h.started = true;
  int self = plat::currentPid();
  h.base = std::to_string(self) + "." + std::to_string(plat::processStartTime(self));
  // What a tab leaves outside its session comes to this process when its parent ends.
  (void)plat::setChildSubreaper(true);
  std::string own = plat::getEnv("VEXMOOR_DESK_NO_CGROUP").empty() ? plat::cgroupOwnFolder() : std::string();
  int ended = 0;
  // A host that died (a kill -9, a crash) left its tabs' processes: they end here.
  if (!own.empty())
    for (const auto& name : plat::cgroupChildren(own)) {
      if (!base::hasPrefix(name, kCgroupPrefix) || hostAlive(name.substr(std::string_view(kCgroupPrefix).size())))
        continue;
      // Another account's host left this one: not ours to end, and no removal of ours could
      // succeed, so waiting on it would only hold this start up.
      if (plat::FileInfo fi; plat::statPath(own + "/" + name, false, fi) || fi.uid != plat::ownUid()) continue;
      ended += static_cast<int>(plat::cgroupProcs(own + "/" + name).size());
      for (const auto& tab : plat::cgroupChildren(own + "/" + name))
        ended += static_cast<int>(plat::cgroupProcs(own + "/" + name + "/" + tab).size());
      (void)plat::cgroupKill(own + "/" + name);
      for (int i = 0; i < 100 && plat::cgroupRemove(own + "/" + name); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  for (const auto& [p, m] : plat::processesWithEnv(kTabMark)) {
    if (p == self || hostAlive(markHost(m))) continue;
    if (!plat::signalChecked(p, plat::processStartTime(p), plat::sigKill)) ended++;
  }
  std::string leftover =
      ended > 0 ? fmt::format("; ended what desk hosts that are gone left running ({} processes)", ended) : "";
  std::string without;
  if (!own.empty()) {
    std::string cg = own + "/" + kCgroupPrefix + h.base;
    plat::SysError e = plat::cgroupMake(cg);
    if (!e || e.is(plat::errExists)) {
      h.hostCg = cg;
      h.why = "tabs run in cgroups beneath " + cg + leftover;
      return h.why;
    }
    without = fmt::format("{} takes no new cgroup: {}", own, e.text());
  } else {
    without = plat::getEnv("VEXMOOR_DESK_NO_CGROUP").empty() ? "no cgroup v2 here" : "VEXMOOR_DESK_NO_CGROUP is set";
  }
  h.why = fmt::format("tabs are held by their sessions and the {} mark ({}){}", kTabMark, without, leftover);
  return h.why;
}

void ptyHostEnd() {
  auto& h = tabHome::get();
  std::string cg;
  {
    std::lock_guard lk(h.mu);
    cg = h.hostCg;
  }
  if (!cg.empty()) (void)plat::cgroupRemove(cg);
}

void ptyOrphanSweep() {
  auto& h = tabHome::get();
  std::lock_guard lk(h.mu);
  if (!h.started) return;
  orphanScanLocked(h);
  // As a subreaper this process inherits whatever ends below it, a browser's helpers as much
  // as a tab's: every such child is reaped, not only those known by a tab.
  (void)plat::reapAdopted();
}

}  // namespace vxm
