// What the shell uses of the parts of the app that this build does not carry yet (the tab
// strip, terminal panes, the desktop panes, self-update, looks, the tray): each answers as
// "not here" so the shell's own rules hold without them.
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
