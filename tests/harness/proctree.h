// Processes of a program under test as the platform's process listing shows them: the ones a
// program started, and whether one of them still runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/signals.h"

namespace vxmtest {

/// The processes below `root` whose arguments are exactly `argv`, with their start stamps (so
/// that a pid the system gives to another process later is not taken for them).
inline std::vector<std::pair<int, uint64_t>> processesBelow(int root, const std::vector<std::string>& argv) {
  std::vector<std::pair<int, uint64_t>> out;
  for (int pid : plat::descendants(root))
    if (plat::procArgv(pid) == argv) out.emplace_back(pid, plat::processStartTime(pid));
  return out;
}

/// Whether the process that started at `start` still runs (an ended one not yet reaped does not).
inline bool stillRuns(int pid, uint64_t start) {
  plat::ProcStat st;
  return plat::readProcStat(pid, st) && st.state != 'Z' && plat::processStartTime(pid) == start;
}

/// The children of `parent` that have ended and wait to be reaped (`ended`), or the others.
inline std::vector<int> childrenOf(int parent, bool ended) {
  std::vector<int> out;
  for (const auto& p : plat::procList())
    if (p.ppid == parent && (p.state == 'Z') == ended) out.push_back(p.pid);
  return out;
}

/// A process a test saw running, with its start stamp: `endKnown` ends it only while that very
/// process runs, never one that was given its number after it ended.
struct KnownProcess {
  int pid = 0;
  uint64_t start = 0;
};
inline KnownProcess knownNow(int pid) { return {pid, pid > 0 ? plat::processStartTime(pid) : 0}; }
inline void endKnown(const KnownProcess& k, int sig = plat::sigKill) {
  if (k.pid > 0 && k.start != 0 && stillRuns(k.pid, k.start)) plat::killPid(k.pid, sig);
}

/// The processes below `root` whose command line holds `word`, with every process below each
/// of them: what one command of a program started, however deep.
inline std::vector<KnownProcess> commandTree(int root, const std::string& word) {
  std::vector<KnownProcess> out;
  auto seen = [&](int pid) {
    return std::any_of(out.begin(), out.end(), [pid](const KnownProcess& k) { return k.pid == pid; });
  };
  for (int pid : plat::descendants(root)) {
    std::string line;
    for (const auto& a : plat::procArgv(pid)) line += a + " ";
    if (line.find(word) == std::string::npos || seen(pid)) continue;
    out.push_back(knownNow(pid));
    for (int below : plat::descendants(pid))
      if (!seen(below)) out.push_back(knownNow(below));
  }
  return out;
}

/// Waits until none of `procs` runs any more; the ones still running at `limit`.
inline std::vector<KnownProcess> stillRunning(const std::vector<KnownProcess>& procs, std::chrono::milliseconds limit) {
  std::vector<KnownProcess> left;
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    left.clear();
    for (const auto& k : procs)
      if (stillRuns(k.pid, k.start)) left.push_back(k);
    if (left.empty() || std::chrono::steady_clock::now() > end) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

/// Ends a process known only by a number a program wrote into `record` (a pid file, a lock, a
/// log of starts), when it is this test's: its environment names the test's folder `root`, or,
/// where the environment cannot be read (a process that made itself non-dumpable), it started
/// no later than the record was last written (2 s allowed for the boot clock's rounding). The
/// system gives the number of an ended process to later ones, and those may be another test's,
/// or the test runner itself: they are left alone. True when a signal was sent.
inline bool endIfOurs(int pid, const std::string& root, const std::string& record, int sig = plat::sigKill) {
  if (pid <= 0 || pid == plat::currentPid() || !plat::pidRunning(pid)) return false;
  if (auto env = base::readFile("/proc/" + std::to_string(pid) + "/environ", 1 << 20)) {
    if (env->find(root + "/") == std::string::npos) return false;
  } else {
    plat::FileInfo fi;
    int64_t started = plat::startTicksToUnixNs(plat::processStartTime(pid));
    if (plat::statPath(record, true, fi) || started == 0 || started > fi.mtimeNs + 2'000'000'000LL) return false;
  }
  plat::killPid(pid, sig);
  return true;
}

}  // namespace vxmtest
