#include <array>
#include <csignal>

#include "plat/awake.h"

namespace plat {

namespace {
constexpr int kGrantMs = 200;
}

bool keepAwakeBegin(KeepAwake& k, const std::optional<std::string>& searchPath) {
  keepAwakeEnd(k);
  Pipe p;
  if (makePipe(p)) return false;
  SpawnOptions o;
  o.program = "systemd-inhibit";
  o.searchPath = searchPath;
  // The inhibitor's command reads our pipe: it ends when we close it, or when this process
  // ends in any way, so the hold never outlives the window.
  o.args = {"--what=idle:sleep", "--who=vexmoor", "--why=keep-awake (CAF)", "--mode=block", "cat"};
  o.stdinFd = p.read.get();
  o.newProcessGroup = true;
  Process child;
  if (startChild(o, child)) return false;
  p.read.reset();
  // A refused inhibitor ends at once; one that still runs after a moment holds the system.
  const std::array<int, 1> fds = {child.pidfd.get()};
  int r = -2;
  for (int tries = 0; r == -2 && tries < 3; tries++) r = pollReadable(fds, kGrantMs);
  const bool ended = r == 0;
  ExitStatus st;
  if (ended || tryWaitProcess(child, st)) {
    if (ended) waitProcess(child);
    return false;
  }
  k.child = std::move(child);
  k.feed = std::move(p.write);
  return true;
}

void keepAwakeEnd(KeepAwake& k) {
  if (k.child.pid <= 0) return;
  k.feed.reset();
  killGroup(k.child.pid, SIGTERM);
  waitProcess(k.child);
  k.child = Process{};
}

bool keepAwakeHeld(const KeepAwake& k) { return k.child.pid > 0; }

}  // namespace plat
