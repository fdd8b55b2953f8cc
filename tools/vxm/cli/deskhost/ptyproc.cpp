// A tab's program on a pseudo terminal of its own. The program leads a new session; what a
// job object holds elsewhere is here that session and the program's descendants, ended
// together when the program exits or the tab closes.
#include <algorithm>

#include "host.h"
#include "plat/fd.h"
#include "plat/net.h"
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

// After the program and its session have gone, the reader takes what the terminal still holds
// for at most this long (the kernel hands the last bytes over asynchronously).
constexpr int drainMs = 200;

class linuxPty final : public ptyProc, public jobPty {
 public:
  linuxPty(plat::PtyProcess pp) : proc_(std::move(pp.proc)), master_(std::move(pp.master)) {
    pid_ = proc_.pid;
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
      return static_cast<size_t>(r.n);
    }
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

  std::vector<int> JobPids() override {
    std::lock_guard lk(jobMu_);
    if (!jobLive_) return {};
    std::vector<int> out = plat::sessionMembers(pid_);
    for (int d : plat::descendants(pid_))
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    if (out.size() > 1024) out.resize(1024);
    return out;
  }

 private:
  void watch() {
    plat::ExitStatus st = plat::waitProcess(proc_);
    int code = st.code < 0 ? 0 : st.code;
    exited_.store(true);
    endJob(false);
    (void)done_.trySend(code);
    done_.close();
    outEnd_.signal();
  }

  // Ends what the program left: its descendants deepest first, then the rest of its session,
  // then (when asked and still running) the program. Each pid is signalled only while it is
  // still the process that was found.
  void endJob(bool withProgram) {
    std::lock_guard lk(jobMu_);
    if (!jobLive_) return;
    jobLive_ = false;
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
    for (auto& [p, startTime] : victims) (void)plat::signalChecked(p, startTime, plat::sigKill);
    if (withProgram && !exited_.load()) (void)plat::pidfdSignal(progFd_.get(), plat::sigKill);
  }

  plat::Process proc_;
  plat::Fd master_;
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
  plat::SpawnOptions o;
  o.program = name;
  o.args.assign(argv.begin() + 1, argv.end());
  o.env = env;
  o.cwd = dir;
  plat::PtyProcess pp;
  if (plat::SysError rc = plat::spawnPty(o, cols, rows, pp); rc)
    return std::unexpected(base::errorf("start {}: {}", name, base::makeError<sysError>(rc)));
  return std::shared_ptr<ptyProc>(std::make_shared<linuxPty>(std::move(pp)));
}

}  // namespace vxm
