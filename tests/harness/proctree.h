// Processes of a program under test as the platform's process listing shows them: the ones a
// program started, and whether one of them still runs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plat/proc.h"
#include "plat/procinfo.h"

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

}  // namespace vxmtest
