// The environment the terminal's libraries read, taken once into one value: the program reads
// it at start, before any thread runs (the first use reads it in a program that does not), and
// nothing reads the process environment for these names afterwards.
#pragma once

#include <string>

namespace term {

/// The terminal's environment settings.
struct TermEnv {
  bool allow_readback = false;  ///< VEXMOOR_TERM_ALLOW_READBACK: DECRQCRA answers
  bool no_tearing = false;      ///< VEXMOOR_TERM_NO_TEARING: frames wait for the vertical blank
  bool perf_log = false;        ///< VEXMOOR_TERM_PERF: the performance log is written
  bool lat_log = false;         ///< VEXMOOR_TERM_LAT: the latency log is written
  std::string temp;             ///< TEMP: where the renderer's logs go ("" when unset)
};

/// Reads the settings from the process environment.
TermEnv term_env_read();
/// The settings in force, read on the first call.
const TermEnv& termEnv();

}  // namespace term
