// Stopping an agent program the way a person would (its interrupt keys first), listing the
// background processes a session started, and turning text into the bytes typed into its
// console.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/record.h"

namespace vxm {

/// How long each step of the stop waits for the program to end.
struct xdStopTimes {
  std::chrono::milliseconds interrupt{1500}, first{400}, second{6000}, eof{3000}, afterKill{5000};
};

/// Writes bytes to the program's console; errors are the caller's to ignore.
using xdConsoleWrite = std::function<void(std::string_view)>;
/// Waits at most the time for the program to end; true when it ended.
using xdEndWait = std::function<bool(std::chrono::milliseconds)>;

/// The stop sequence: interrupt keys with waits, then `kill`, then a last wait. True when the
/// program ended during it, false when it still ran `afterKill` after the kill.
bool xdStop(xdAgent& record, const xdConsoleWrite& write, const xdEndWait& ended, const std::function<void()>& kill,
            const xdStopTimes& times = {}, xdTime now = xdClock::now());
/// xdStop whose kill ends the program's whole process group with SIGTERM; a group that is
/// still there after the last wait gets SIGKILL, so nothing is left behind (the result is then
/// still false: the program did not stop when asked).
bool xdStopGroup(xdAgent& record, const xdConsoleWrite& write, const xdEndWait& ended, int pgid,
                 const xdStopTimes& times = {}, xdTime now = xdClock::now());
/// The command lines of the processes below `pid` (seven generations), without our own hook
/// runs, the listing itself and "caffeinate"; each cut at 120 characters. Empty for pid <= 0.
std::vector<std::string> xdChildren(int pid);
/// The process table as (pid, parent, command line) lines, from "ps" (3 s limit), else from
/// the platform's own listing.
std::string xdProcessListing();
/// The parent-to-children walk over a "pid ppid command" listing.
std::vector<std::string> xdChildrenIn(std::string_view listing, int pid);
/// The bytes that type `text` into an agent's console (bracketed paste when it has a newline).
std::string xdTypeText(std::string_view text);

}  // namespace vxm
