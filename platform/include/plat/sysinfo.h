// Facts about this computer and the clock's calendar, as the system keeps them.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "plat/fd.h"

namespace plat {

/// The computer's host name; empty when unknown.
std::string hostName();
/// The kernel's release text (such as "6.1.0-18-amd64"); empty when unknown.
std::string kernelRelease();

/// What the firmware says of the machine; fields are empty when it says nothing.
struct machineFacts {
  std::string vendor, product, family;
};
machineFacts machine();

/// Whether this processor and the system let programs use AVX2, from what the loader found at
/// start (no probing of its own).
bool cpuHasAVX2();

/// The power supply as the kernel reports it under `root` (/sys/class/power_supply).
struct PowerStatus {
  bool known = false;  ///< some supply was found
  int ac_line = 255;   ///< 0 off the mains, 1 on them, 255 unknown
  bool battery = false;
  int percent = -1;  ///< the battery's charge, -1 unknown
  bool charging = false;
};
PowerStatus powerStatus(const char* root = "/sys/class/power_supply");

/// The calendar time of `t` in UTC, and in the local time zone; false when it cannot be told.
bool utcTime(std::time_t t, std::tm& out);
bool localTime(std::time_t t, std::tm& out);
/// The offset from UTC in seconds (east positive) in force at `t` in the IANA time zone
/// `name` ("America/New_York"), read from the system's zone files ($TZDIR, else
/// /usr/share/zoneinfo); none for a name that is no zone there.
std::optional<int> zoneOffset(const std::string& name, std::time_t t);

/// Opens this process's controlling terminal for reading and writing; an error without one.
SysResult<Fd> openControllingTerminal();

}  // namespace plat
