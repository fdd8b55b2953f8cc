// The process table as /proc shows it: one process's stat line, its command line and program
// file, every process at once, and the clock that turns start ticks into times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

/// One process's /proc/PID/stat facts.
struct ProcStat {
  int pid = 0;
  int ppid = 0;             ///< field 4
  std::string comm;         ///< field 2, without its parentheses
  char state = 0;           ///< field 3
  int pgrp = 0;             ///< field 5: the process group
  int session = 0;          ///< field 6
  uint64_t startTicks = 0;  ///< field 22: clock ticks since boot
};

/// Reads /proc/PID/stat; false when the process is gone or its line does not parse.
bool readProcStat(long long pid, ProcStat& out);
/// Every process now (zombies included), in /proc's order.
std::vector<ProcStat> procList();
/// The command line with its NUL separators as blanks (the last NUL dropped); empty when unreadable.
std::string procCmdline(long long pid);
/// The command line as its separate arguments; empty when unreadable.
std::vector<std::string> procArgv(long long pid);
/// The program file of a process (the /proc/PID/exe link); empty when unreadable.
std::string procExe(long long pid);
/// The real user id a process runs as; -1 when it is gone or cannot be read.
long processUid(long long pid);
/// The processes (of this user, as /proc lets us see their descriptors) that hold the file at
/// `path` open, compared by device and inode; none when the file cannot be examined.
std::vector<int> procsHolding(const std::string& path);
/// Unix seconds at which the machine booted ("btime" of /proc/stat); 0 when unknown.
int64_t bootTimeUnix();
/// Unix nanoseconds of a start stamp in clock ticks since boot; 0 for 0 or when boot time is unknown.
int64_t startTicksToUnixNs(uint64_t ticks);

/// Ends this process at once with `code`: no destructors, no exit handlers, nothing flushed.
[[noreturn]] void exitNow(int code);

}  // namespace plat
