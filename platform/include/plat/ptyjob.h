// What a tab's terminal program needs beyond starting it: waiting on its terminal without
// blocking forever, and finding and ending every process it left in its session.
#pragma once

#include <cstdint>
#include <string_view>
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

/// A pidfd for the process, or an invalid Fd.
Fd pidfdOpen(int pid);
/// Sends a signal through a pidfd.
SysError pidfdSignal(int pidfd, int sig);

}  // namespace plat
