// The build's own id, and the live swap's self-test: the app serves no live swap on Linux yet
// (docs/desk-hotswap.md), so the test has nothing to check.
#include <cstdio>
#include <cstring>
#include <string>

#include "deskjson.h"
#include "neighbours.h"
#include "platgtk/plat.h"

const char* desk_build_id() {
#ifdef VEXMOOR_BUILD_ID
  return VEXMOOR_BUILD_ID;
#else
  return "dev";
#endif
}

// ---- the live swap's self-test: nothing to check in this build.

int desk_swap_selftest(char*, size_t) { return 0; }
