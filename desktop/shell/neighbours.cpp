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

// ---- self-update: not set up in this build, so it is off for lack of a source

const char* desk_update_off() { return "source"; }
const char* desk_update_version() { return "0.1.0"; }
void desk_update_ready() {}
void desk_update_page_ready() {}
void desk_update_apply() {}

namespace {

std::string cannot_update() {
  std::string s = "Vexmoor ";
  s += desk_update_version();
  s += " cannot update itself: ";
  s += desk_update_off();
  return s;
}

}  // namespace

void desk_update_now(int, int alerts, const char*) {
  if (alerts) plat_alert("Vexmoor", cannot_update().c_str());
}

void desk_update_menu() { plat_alert("Updates", cannot_update().c_str()); }

size_t desk_update_now_state(char* buf, size_t size) {
  std::string line = cannot_update();
  std::string m = jwrite({{"t", "update.now"},
                          {"phase", "error"},
                          {"have", desk_update_version()},
                          {"to", ""},
                          {"line", line},
                          {"enabled", 0}});
  if (!size) return 0;
  snprintf(buf, size, "%s", m.c_str());
  return m.size() < size ? m.size() : size - 1;
}

// ---- the swaps' self-tests: nothing to check in this build.

int desk_swap_selftest(char*, size_t) { return 0; }
int desk_autoswap_selftest(char*, size_t) { return 0; }
