// What a tab's terminal program needs beyond starting it: waiting on its terminal without
// blocking forever, and finding and ending every process it left in its session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plat/fd.h"

namespace plat {

/// One write(2), retried on EINTR; a full non-blocking descriptor gives `errWouldBlock`.
IoResult writeSome(int fd, std::string_view data);

/// The processes whose session id is `sid` (the session's leader included when it lives),
/// zombies left out.
std::vector<int> sessionMembers(int sid);

/// Sends `sig` to `pid` only when it is still the process that started at `startTime`
/// (/proc/PID/stat field 22): the check and the signal go through one pidfd, so a pid the
/// system gave to another process meanwhile is never signalled (`errNoProcess` when the
/// process is gone or is another one).
SysError signalChecked(int pid, uint64_t startTime, int sig);

/// One process's ids as /proc/PID/stat gives them.
struct ProcIds {
  int pid = 0, ppid = 0, pgrp = 0, session = 0;
  uint64_t startTime = 0;  ///< field 22
};

/// The processes whose parent is `ppid`, zombies left out.
std::vector<ProcIds> childrenOf(int ppid);
/// The ids of one process; false when it is gone or a zombie.
bool procIds(int pid, ProcIds& out);

/// The value of the variable `name` in the environment a process of this user started with;
/// empty when it has none or the process is another user's or gone.
std::string processEnvValue(int pid, std::string_view name);
/// Every process of this user whose starting environment holds `name`, with its value.
std::vector<std::pair<int, std::string>> processesWithEnv(std::string_view name);

/// Reaps the ended children this process inherited as a subreaper: a zombie child that leads
/// neither its group nor its session and is not in this process's group, so no start of ours
/// waits for it. How many were reaped.
int reapInherited();

/// Reaps `pid` when it is a child of ours that has ended; true when it was reaped or is no
/// child of ours (any more).
bool reapIfEnded(int pid);

/// A pidfd for the process, or an invalid Fd.
Fd pidfdOpen(int pid);
/// Sends a signal through a pidfd.
SysError pidfdSignal(int pidfd, int sig);
/// Waits up to `timeoutMs` for the process of a pidfd to end; true once it has ended.
bool pidfdWait(int pidfd, int timeoutMs);

}  // namespace plat
