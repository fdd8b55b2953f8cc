// Short runs of the agent programs and the small commands around them: no shell, a process
// group of their own, one bounded buffer for both output streams, and a hard time limit.
#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <span>

#include "agents/providers.h"
#include "plat/fd.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace vxm {

namespace {

constexpr size_t kShortRunKeep = 1048576;
constexpr int kAfterEndMs = 250;

int exitCodeOf(const plat::ExitStatus& st) { return st.signal != 0 ? -1 : st.code; }

}  // namespace

shortRun runShortInput(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, const std::vector<std::string>& env,
                       std::optional<std::string_view> input, bool withErrors) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  plat::Pipe pipe, in;
  if (plat::makePipe(pipe)) return {"", 127};
  if (input && plat::makePipe(in)) return {"", 127};
  plat::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.env = env;
  o.nullStdio = true;  // without input, standard input stays /dev/null: nothing waits for us to type
  if (input) o.stdinFd = in.read.get();
  o.stdoutFd = pipe.write.get();
  if (withErrors) o.stderrFd = pipe.write.get();
  o.newProcessGroup = true;
  plat::Process proc;
  if (plat::startChild(o, proc)) return {"", 127};
  pipe.write.reset();
  in.read.reset();
  // The input goes in from a task of its own, so a program that never reads it cannot hold
  // the run past its limit; the task ends when the program's end closes the pipe.
  std::jthread feeder;
  if (input)
    feeder = std::jthread([fd = std::move(in.write), data = std::string(*input)]() mutable {
      (void)plat::writeAll(fd.get(), data);
      fd.reset();
    });

  auto remainingMs = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  };
  auto killAll = [&] {
    plat::killGroup(proc.pid, plat::sigKill);
    plat::killPid(proc.pid, plat::sigKill);
  };

  std::string out;
  std::array<char, 65536> buf;
  bool open = true, ended = false;
  plat::ExitStatus st;
  // Reads until the program has ended and its output is closed; past the limit the group goes.
  while (open || !ended) {
    int left = remainingMs();
    if (left == 0) break;
    // Once the program has ended, only output already on its way is waited for: a program it
    // left behind may hold the pipe open until the limit.
    if (ended) left = std::min(left, kAfterEndMs);
    int fds[2] = {pipe.read.get(), proc.pidfd.get()};
    std::span<const int> watch = open ? std::span<const int>(fds, 2) : std::span<const int>(fds + 1, 1);
    if (ended) watch = std::span<const int>(fds, 1);
    int ready = plat::pollReadable(watch, left);
    if (ready < 0) {
      if (ended) break;
      if (ready == -1) continue;  // the limit, seen at the top
      break;
    }
    int fd = watch[static_cast<size_t>(ready)];
    if (fd == pipe.read.get()) {
      auto r = plat::readSome(fd, buf);
      if (r.err || r.n == 0) {
        open = false;
        continue;
      }
      size_t n = static_cast<size_t>(r.n);
      if (out.size() < kShortRunKeep) out.append(buf.data(), std::min(n, kShortRunKeep - out.size()));
    } else {
      st = plat::waitProcess(proc);
      ended = true;
    }
  }
  if (!ended) {
    killAll();
    plat::waitProcess(proc);
    return {"", 124};
  }
  // The program ended but something it left behind still holds the output open: end it too.
  if (open) plat::killGroup(proc.pid, plat::sigKill);
  return {std::move(out), exitCodeOf(st)};
}

shortRun runShortWith(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                      const std::vector<std::string>& env) {
  return runShortInput(program, args, limit, env, std::nullopt, true);
}

shortRun runShort(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  return runShortWith(program, args, limit, procEnv());
}

}  // namespace vxm
