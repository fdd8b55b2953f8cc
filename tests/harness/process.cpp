#include "harness/process.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "plat/fd.h"
#include "plat/proc.h"
#include "plat/pty.h"
#include "plat/signals.h"

namespace vxmtest {

struct Child::Impl {
  plat::Process proc;
  bool pty = false;
  plat::Fd in;            // stdin's write end, or the pty master (shared with `outFd`)
  plat::Fd outFd, errFd;  // read ends; for a pty, outFd is the master
  plat::Event stop;
  std::jthread reader;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  bool outputEnded = false;
  bool reaped = false;
  ExitInfo exit;

  // One thread reads both outputs, so neither pipe can fill up and stall the child.
  void pump() {
    int fds[3] = {stop.fd(), outFd.get(), errFd.valid() ? errFd.get() : -1};
    bool open[3] = {true, true, errFd.valid()};
    char buf[16384];
    for (;;) {
      std::vector<int> live;
      std::vector<int> which;
      for (int i = 0; i < 3; i++)
        if (open[i]) {
          live.push_back(fds[i]);
          which.push_back(i);
        }
      if (live.size() == 1) break;  // only the stop event is left
      int ready = plat::pollReadable(live, -1);
      if (ready < 0) break;
      int idx = which[static_cast<size_t>(ready)];
      if (idx == 0) break;
      plat::IoResult r = plat::readSome(fds[idx], buf);
      if (r.n <= 0) {  // end of output; a pty master says EIO once the terminal is gone
        open[idx] = false;
        continue;
      }
      std::lock_guard lk(mu);
      (idx == 1 ? out : err).append(buf, static_cast<size_t>(r.n));
      changed.notify_all();
    }
    std::lock_guard lk(mu);
    outputEnded = true;
    changed.notify_all();
  }

  bool waitText(bool fromErr, std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, timeout, [&] {
      const std::string& s = fromErr ? err : out;
      return s.find(text) != std::string::npos || outputEnded;
    }) && (fromErr ? err : out).find(text) != std::string::npos;
  }

  void startReader() {
    reader = std::jthread([this] { pump(); });
  }

  void finishReader() {
    stop.signal();
    if (reader.joinable()) reader.join();
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Child>> Child::start(const Command& cmd) {
  plat::ignoreSigpipe();  // a child that stops reading must not end the test
  auto im = std::make_unique<Impl>();
  plat::Pipe in, out, err;
  if (plat::SysError e = plat::makePipe(in); e) return std::unexpected(base::errorf("pipe: {}", e.text()));
  if (plat::SysError e = plat::makePipe(out); e) return std::unexpected(base::errorf("pipe: {}", e.text()));
  if (plat::SysError e = plat::makePipe(err); e) return std::unexpected(base::errorf("pipe: {}", e.text()));
  plat::SpawnOptions o;
  o.program = cmd.program;
  o.args = cmd.args;
  o.env = cmd.env;
  o.cwd = cmd.cwd;
  o.stdinFd = in.read.get();
  o.stdoutFd = out.write.get();
  o.stderrFd = err.write.get();
  o.newProcessGroup = true;
  // The child ends with the test even when the test is killed outright, and so does its group
  // with the helpers it started there (see plat::guardGroup).
  o.parentDeathSignal = plat::sigKill;
  if (plat::SysError e = plat::startChild(o, im->proc); e)
    return std::unexpected(base::errorf("start {}: {}", cmd.program, e.text()));
  plat::guardGroup(im->proc.pid);
  im->in = std::move(in.write);
  im->outFd = std::move(out.read);
  im->errFd = std::move(err.read);
  im->startReader();
  return std::unique_ptr<Child>(new Child(std::move(im)));
}

base::Result<std::unique_ptr<Child>> Child::startPty(const Command& cmd, int cols, int rows) {
  plat::ignoreSigpipe();
  auto im = std::make_unique<Impl>();
  plat::SpawnOptions o;
  o.program = cmd.program;
  o.args = cmd.args;
  o.env = cmd.env;
  o.cwd = cmd.cwd;
  plat::PtyProcess p;
  plat::PtyExtras x;
  x.parentDeathSignal = plat::sigKill;
  if (plat::SysError e = plat::spawnPtyWith(o, cols, rows, x, p); e)
    return std::unexpected(base::errorf("start {} on a pty: {}", cmd.program, e.text()));
  im->pty = true;
  im->proc = std::move(p.proc);
  plat::guardGroup(im->proc.pid);
  im->outFd = std::move(p.master);
  im->startReader();
  return std::unique_ptr<Child>(new Child(std::move(im)));
}

Child::~Child() {
  if (!impl_->reaped) {
    plat::endGroup(impl_->proc.pid);
    plat::waitProcess(impl_->proc);
  }
  impl_->finishReader();
}

int Child::pid() const { return impl_->proc.pid; }
bool Child::isPty() const { return impl_->pty; }

base::Error Child::write(std::string_view data) {
  int fd = impl_->pty ? impl_->outFd.get() : impl_->in.get();
  if (fd < 0) return base::newError("stdin is closed");
  plat::IoResult r = plat::writeAll(fd, data);
  if (r.err) return base::errorf("write to the child: {}", r.err.text());
  return {};
}

void Child::closeStdin() {
  if (!impl_->pty) impl_->in.reset();
}

base::Error Child::resize(int cols, int rows) {
  if (!impl_->pty) return base::newError("not on a pseudo terminal");
  if (plat::SysError e = plat::resizePty(impl_->outFd.get(), cols, rows); e)
    return base::errorf("resize: {}", e.text());
  return {};
}

void Child::signal(int sig) {
  if (!impl_->reaped) plat::killGroup(impl_->proc.pid, sig);
}

std::string Child::out() const {
  std::lock_guard lk(impl_->mu);
  return impl_->out;
}

std::string Child::outFrom(size_t at) const {
  std::lock_guard lk(impl_->mu);
  return at < impl_->out.size() ? impl_->out.substr(at) : std::string();
}

std::string Child::err() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err;
}

bool Child::waitOut(std::string_view text, std::chrono::milliseconds timeout) {
  return impl_->waitText(false, text, timeout);
}

bool Child::waitErr(std::string_view text, std::chrono::milliseconds timeout) {
  return impl_->waitText(true, text, timeout);
}

ExitInfo Child::wait(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  if (im.reaped) return im.exit;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int pidfd = im.proc.pidfd.get();
  int ready = plat::pollReadable({&pidfd, 1}, static_cast<int>(timeout.count()));
  bool timedOut = ready != 0;
  if (timedOut) plat::endGroup(im.proc.pid);
  plat::ExitStatus st = plat::waitProcess(im.proc);
  // Helpers the child left in its group stay guarded: their group's keeper holds its number.
  if (!timedOut) plat::unguardGroup(im.proc.pid);
  im.exit = ExitInfo{st.code, st.signal, timedOut};
  im.reaped = true;
  // The output ends when the last holder of the pipes (the child, or helpers it left in its
  // group) is gone; never wait past the deadline for it.
  {
    std::unique_lock lk(im.mu);
    im.changed.wait_until(lk, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                          [&] { return im.outputEnded; });
  }
  im.finishReader();
  return im.exit;
}

RunResult run(const Command& cmd, std::string_view input, std::chrono::milliseconds timeout) {
  auto child = Child::start(cmd);
  if (!child) return RunResult{ExitInfo{}, "", child.error().text()};
  Child& c = **child;
  // A separate writer, so that a child that never reads its input still meets the time-out;
  // its end (or the kill) makes the writer's last write fail and the writer leave.
  std::jthread feeder([&c, data = std::string(input)] {
    if (!data.empty()) (void)c.write(data);
    c.closeStdin();
  });
  ExitInfo e = c.wait(timeout);
  feeder.join();
  return RunResult{e, c.out(), c.err()};
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace vxmtest
