/*
 * Gathers the terminal's environment settings into one value, read afresh or kept for the process.
 */
#include "term/env.h"

#include "plat/fs.h"

namespace term {

TermEnv term_env_read() {
  TermEnv e;
  e.allow_readback = plat::hasEnv("VEXMOOR_TERM_ALLOW_READBACK");
  e.no_tearing = plat::hasEnv("VEXMOOR_TERM_NO_TEARING");
  e.perf_log = plat::hasEnv("VEXMOOR_TERM_PERF");
  e.lat_log = plat::hasEnv("VEXMOOR_TERM_LAT");
  e.temp = plat::getEnv("TEMP");
  return e;
}

const TermEnv& termEnv() {
  // Initialised once, even when threads race here; later environment changes don't reach it.
  static const TermEnv s = term_env_read();
  return s;
}

}  // namespace term
