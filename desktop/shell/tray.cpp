// The tray icon's menu, the check that the icon is really visible (with its question banner),
// the close question, notifications, the window badge, keep-awake, start at login and the
// frame-capture hook. All on the UI thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "text.h"
#include "deskenv.h"
#include "accounts.h"
#include "chatpage.h"
#include "menu.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "tabs.h"
#include "tcc.h"
#include "tray.h"

namespace {

// The length 10 is repeated in desk_tray_items, and desk_tray_rows picks out commands 150 and 140
// by number, so change them together.
const menu_row kTray[10] = {
    {"", 126, "Open Vexmoor", 0, 0},
    {"", 100, "New chat", 0, 0},
    {"", 0, "", 0, MF_SEP},
    {"", 150, "Agents", 0, MF_AGENTS},
    {"", 139, "Sessions...", 0, 0},
    {"", 152, "Remote control settings...", 0, 0},
    {"", 140, "Turn remote control off", 0, 0},
    {"", 0, "", 0, MF_SEP},
    {"", 123, "Report a bug...", 0, 0},
    {"", 104, "Quit", 0, 0},
};

// Tab id behind each agent row of the menu built last; the index is the row's command minus
// 0x7E00.
int g_tray_tab[24];
// Hidden results since the icon was last seen visible; a "not found" result leaves it alone.
int g_tray_misses = 0;
int g_tray_fast = 0;
bool g_tray_check_on = false;
bool g_tray_hook_pressed = false;
// The route of the latest notification; each new one replaces it, and a click or a close empties
// it.
std::string g_notify_hash;  ///< at most 599 bytes
int g_badge_n = 0;
int g_badge_prev = 0;
bool g_no_tray = false;
std::string g_film;
int g_film_n = 0;

bool hooks_on() { return desk_env().test_hooks.set; }

std::string data_file(const char* name) { return std::string(desk_data_dir()) + "/" + name; }

// Whether the program's entry among the stored notification-area settings says it is shown:
// 1 visible, 0 hidden, -1 not found. Under the test hooks a folder stands for the settings
// (an entry folder each, with the files ExecutablePath and IsPromoted).
int tray_entry_state() {
  const desk_env_values& e = desk_env();
  if (hooks_on() && e.tray_regkey.given()) {
    const char* dir = e.tray_regkey.text.c_str();
    char exe[1024];
    if (e.tray_exe.given()) snprintf(exe, sizeof exe, "%s", e.tray_exe.text.c_str());
    else plat_exe_path(exe, sizeof exe);
    // Static because 4096 * 200 bytes, about 800 KB, is a lot for a stack. The function therefore
    // must not run on two threads at once.
    static char names[4096][200];
    int n = plat_list_dirs(dir, names, 4096);
    for (int i = 0; i < n; i++) {
      std::string entry = std::string(dir) + "/" + names[i];
      std::string path = read_text(entry + "/ExecutablePath", 1099);
      // Cuts at the first zero byte, so the loop below sees the real last character and can strip
      // line ends that would spoil the path comparison.
      path.resize(strlen(path.c_str()));
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      if (!desk_tray_path_match(path.c_str(), exe)) continue;
      // The first entry whose path matches decides; later ones are not read.
      return atoi(read_text(entry + "/IsPromoted", 31).c_str()) != 0 ? 1 : 0;
    }
    return -1;
  }
  // Outside the hook the answer is never 0, so the hidden branch of tray_check_tick, which raises
  // the banner, is reached through the hook folder alone.
  return plat_tray_host() ? 1 : -1;
}

// At most n characters of UTF-8 text, never cutting one in two.
std::string utf8_cut(const std::string& s, size_t n) {
  size_t chars = 0, i = 0;
  while (i < s.size()) {
    // Bytes of the form 10xxxxxx continue a character, so the others are what gets counted. The
    // loop stops at the start of character n + 1: with n = 1, the bytes C3 A9 61 are cut after A9.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      chars++;
    }
    i++;
  }
  return s.substr(0, i);
}

const char kTrayHead[] = "Show Vexmoor in the taskbar";
const char kTrayHint[] =
    "Its icon is in the hidden icons (the ^ by the clock). In Settings, Taskbar > Other system tray icons, turn on "
    "Vexmoor. This goes away once the icon shows.";

}  // namespace

const menu_row* desk_tray_items(int* count) {
  if (count) *count = 10;
  return kTray;
}

// Fills at most max rows and returns how many were written; add drops whatever no longer fits.
// Rows with command 0 are status lines when greyed and separators when their label is empty.
int desk_tray_rows(tray_row* rows, int max) {
  int n = 0;
  auto add = [&](const char* label, int command, int greyed) {
    if (n >= max) return;
    snprintf(rows[n].label, sizeof rows[n].label, "%s", label);
    rows[n].command = command;
    rows[n].greyed = greyed;
    n++;
  };
  // Above 0 means on, 0 off, and below 0 still starting. A named driver overrides all three in the
  // status line.
  int live = desk_remote_live();
  const char* driver = desk_remote_driven();
  std::string line = driver && *driver ? std::string("Remote control on: ") + driver + " is driving"
                     : live > 0        ? "Remote control on"
                     : live == 0       ? "Remote control off"
                                       : "Remote control: starting";
  add(line.c_str(), 0, 1);
  line =
      g_badge_n == 0 ? "Nothing needs you" : std::to_string(g_badge_n) + (g_badge_n == 1 ? " needs you" : " need you");
  add(line.c_str(), 0, 1);
  int ids[24];
  char names[24][96];
  int nt = desk_tabs_menu_list(ids, names, 24, nullptr);
  int k = 0;
  for (int i = 0; i < nt && k < 24; i++) {
    const char* state = desk_tabs_agent_state(ids[i]);
    if (!state || !*state) continue;
    std::string row = std::string(names[i]) + "  -  " + state;
    // Tabs without an agent state are skipped, so k can lag behind i. The command carries k, and
    // this table leads back to the tab: the third agent row is 0x7E02, which desk_tray_tab(2)
    // resolves.
    g_tray_tab[k] = ids[i];
    add(row.c_str(), 0x7E00 + k, 0);
    k++;
  }
  add("", 0, 0);
  for (const menu_row& r : kTray) {
    if (r.flags & MF_SEP) add("", 0, 0);
    else if (r.command == 150 && !desk_agents_on()) continue;
    else if (r.command == 140 && !(live != 0 || (driver && *driver))) add("Turn remote control on...", 139, 0);
    else add(r.label, r.command, 0);
  }
  return n;
}

int desk_tray_tab(int index) { return index >= 0 && index < 24 ? g_tray_tab[index] : 0; }

void desk_tray_install() {
  const env_var& no = desk_env().no_tray;
  g_no_tray = no.given() && no.text[0] != '0';
  if (!g_no_tray) plat_tray_add("Vexmoor", data_file("icons").c_str());
  // The check also runs without an icon when the hook folder is given. The flag keeps a second
  // install call from starting another chain of checks.
  if (!g_no_tray || (hooks_on() && desk_env().tray_regkey.given())) {
    if (!g_tray_check_on) {
      g_tray_check_on = true;
      plat_tray_check_after(3000);
    }
  }
}

int desk_tray_off() { return g_no_tray ? 1 : 0; }

// Returns the delay before the next check, 5000 or 60000. A state of -1 changes neither the miss
// count nor the banner.
int tray_check_tick() {
  int state = tray_entry_state();
  if (state == 1) {
    g_tray_misses = 0;
    if (desk_tabs_ask_key() == "tray") desk_tabs_ask("", "", "", "");
  } else if (state == 0) {
    g_tray_misses++;
    std::string shown = desk_tabs_ask_key();
    // One hidden result is not enough: the first miss only shortens the delay to 5000, and the
    // second raises the banner. A question with another key is left in place.
    if (g_tray_misses >= 2 && (shown.empty() || shown == "tray"))
      desk_tabs_ask("tray", kTrayHead, "Open Settings", kTrayHint);
  }
  if (!g_tray_hook_pressed && desk_tabs_ask_key() == "tray" && hooks_on() && desk_env().ask_go.text == "tray") {
    g_tray_hook_pressed = true;
    desk_tabs_ask_log("go", "tray", "", "", "");
    plat_ask_go("tray");
  }
  // Worked out before the countdown moves. After plat_ask_go sets 4, ticks that see 4, 3 and 2
  // return 5000 and the one that sees 1 returns 60000, unless a first miss keeps it fast.
  bool fast = g_tray_fast >= 2 || g_tray_misses == 1;
  if (g_tray_fast > 0) g_tray_fast--;
  return fast ? 5000 : 60000;
}

void plat_ask_go(const char* key) {
  if (!key || strcmp(key, "tray") != 0) return;
  // The desktops here have no settings page for hidden tray icons; only the test log hears it.
  if (desk_env().quiet.set) desk_tabs_ask_log("open", "ms-settings:taskbar", "", "", "");
  g_tray_fast = 4;
  if (g_tray_check_on) plat_tray_check_after(5000);
}

// Returns 1 to keep running in the tray, 0 to quit and -1 when the question got no answer. It asks
// only while remote control is on and no choice is stored.
int close_keeps_tray() {
  if (plat_quitting() || desk_remote_live() <= 0) return 0;
  // Both stored words are 4 bytes long, so the limit also cuts off a trailing newline.
  std::string b = read_text(data_file("close.txt"), 4);
  if (b == "tray") return 1;
  if (b == "quit") return 0;
  static const char* const choices[] = {"Keep in tray", "Quit"};
  int c = plat_choose("Keep Vexmoor running in the tray?",
                      "Remote control is on. In the tray, your other devices can still reach this PC and running "
                      "agents keep going. Open Vexmoor again from the tray icon. Exit in the File menu quits.",
                      choices, 2);
  // Nothing is written here, so the next close asks again.
  if (c < 0) return -1;
  plat_write_file(data_file("close.txt").c_str(), c == 0 ? "tray" : "quit");
  return c == 0 ? 1 : 0;
}

void plat_notify(const char* title, const char* text) { plat_notify_open(title, text, ""); }

void plat_notify_open(const char* title, const char* text, const char* route) {
  // Stored before the tray test, so desk_notify_route reports it even when no balloon is shown.
  g_notify_hash = std::string_view(route ? route : "").substr(0, 599);
  if (g_no_tray) return;
  std::string t = title ? title : "", b = text ? text : "";
  plat_balloon(utf8_cut(t, 63).c_str(), utf8_cut(b, 255).c_str());
}

void desk_notify_clicked() {
  // The route is taken out before it is opened, so a second click does not open it again. The
  // clear is needed because a moved-from string has unspecified contents.
  std::string route = std::move(g_notify_hash);
  g_notify_hash.clear();
  if (route.empty()) plat_window_front();
  else {
    plat_window_front();
    desk_notify_open(route.c_str());
  }
}

void desk_notify_closed() { g_notify_hash.clear(); }

const char* desk_notify_route() { return g_notify_hash.c_str(); }

// ---- the badge

int desk_badge_image(int count, int small_w, uint8_t* px, int max_s) {
  // Draws a disc with the count on it into px, 4 bytes per pixel, and returns the side length, or
  // 0 for no image. px must hold max_s * max_s * 4 bytes.
  if (count < 1) return 0;
  int s = small_w < 16 ? 16 : small_w;
  if (s > max_s) return 0;
  memset(px, 0, static_cast<size_t>(s) * s * 4);
  // Each pixel is sampled at 16 points to smooth the edge. With 8 of them inside the disc, alpha
  // is 8 * 255 / 16 = 127 and the first colour byte is 106 * 127 / 255 = 52.
  static const double kAt[4] = {0.125, 0.375, 0.625, 0.875};
  double r = s / 2.0;
  for (int y = 0; y < s; y++)
    for (int x = 0; x < s; x++) {
      int in = 0;
      for (double dy : kAt)
        for (double dx : kAt) {
          double fx = x + dx - r, fy = y + dy - r;
          if (fx * fx + fy * fy <= r * r) in++;
        }
      int a = in * 255 / 16;
      uint8_t* p = px + (static_cast<size_t>(y) * s + x) * 4;
      p[0] = static_cast<uint8_t>(106 * a / 255);  // blue, green, red premultiplied, then alpha
      p[1] = static_cast<uint8_t>(97 * a / 255);
      p[2] = static_cast<uint8_t>(191 * a / 255);
      p[3] = static_cast<uint8_t>(a);
    }
  // Counts above 9 are drawn as the 9 followed by glyph 10.
  int glyphs[2] = {count > 9 ? 9 : count, 10};
  int g = count > 9 ? 2 : 1;
  // k is the pixel size of one glyph cell. Glyphs are 3 cells wide with a gap of 1, hence 4 * g -
  // 1. For one digit at s = 16, k is 2, the width 6, left (16 - 6 + 1) / 2 = 5 and top 3.
  int k = g == 1 ? (small_w >= 20 ? s / 8 : 2) : (small_w >= 28 ? s / 14 : 1);
  int left = (s - (4 * g - 1) * k + 1) / 2, top = (s - 5 * k + 1) / 2;
  for (int i = 0; i < g; i++) {
    int mask = BADGE_DIGITS[glyphs[i]];
    for (int row = 0; row < 5; row++)
      for (int col = 0; col < 3; col++) {
        // Bit 14 is the top left cell and bit 0 the bottom right, three bits to a row.
        if (!(mask >> (14 - 3 * row - col) & 1)) continue;
        for (int yy = 0; yy < k; yy++)
          for (int xx = 0; xx < k; xx++) {
            int x = left + (i * 4 + col) * k + xx, y = top + row * k + yy;
            if (x < 0 || y < 0 || x >= s || y >= s) continue;
            uint8_t* p = px + (static_cast<size_t>(y) * s + x) * 4;
            p[0] = p[1] = p[2] = p[3] = 255;
          }
      }
  }
  return s;
}

// One 15-bit mask per glyph. desk_badge_image uses the count itself as the index, so the order
// must stay.
const int BADGE_DIGITS[11] = {31599, 11415, 29671, 29647, 23497, 31183, 31215, 29330, 31727, 31695, 1488};

void plat_badge(int count) {
  if (count < 0) count = 0;
  g_badge_n = count;
  if (hooks_on() && desk_env().badge_log.given())
    if (FILE* f = fopen(desk_env().badge_log.text.c_str(), "a")) {
      fprintf(f, "%d\n", count);
      fclose(f);
    }
  static uint8_t px[64 * 64 * 4];
  int small_w = plat_small_icon_width();
  // The 64 matches the buffer's side; a wider icon gives 0 and so a null image.
  int s = desk_badge_image(count, small_w, px, 64);
  std::string desc = count == 1 ? "1 thing waiting" : std::to_string(count) + " things waiting";
  plat_window_badge(s ? px : nullptr, s, desc.c_str());
  // Compare before updating g_badge_prev, or a rise would never show. Going from 2 to 3 while
  // unfocused asks for attention; going from 3 to 2 does not.
  if (badge_flash(g_badge_prev, count, plat_window_focused())) plat_window_urgent();
  g_badge_prev = count;
  plat_tray_refresh();
}

int desk_badge_count() { return g_badge_n; }

int badge_flash(int prev, int count, int focused) { return count > prev && !focused ? 1 : 0; }

// ---- start at login

int plat_login_item(int mode) {
  // Quiet mode returns before plat_autostart is called, for every mode.
  if (desk_env().quiet.set) return -1;
  char exe[1024];
  plat_exe_path(exe, sizeof exe);
  return plat_autostart(mode, "vexmoor-desktop.desktop", "Vexmoor Desktop", exe);
}

// ---- the frame-capture hook

void desk_film_start() {
  if (!hooks_on() || !desk_env().film.given()) return;
  g_film = desk_env().film.text;
  plat_film_every(500);
}

// Returns 1 while capture goes on and 0 once it has ended. A "stop" entry in the folder ends it
// and quits the app; clearing g_film first makes later ticks do nothing.
int film_tick_win() {
  if (g_film.empty()) return 0;
  if (plat_path_exists((g_film + "/stop").c_str())) {
    g_film.clear();
    plat_quit();
    return 0;
  }
  // After f-0799 no more frames are written, but the ticks go on so that "stop" is still noticed.
  if (g_film_n >= 800) return 1;
  char path[1200];
  snprintf(path, sizeof path, "%s/f-%04d.bmp", g_film.c_str(), g_film_n);
  // The number moves on only after a successful capture, so a failed frame leaves no gap and its
  // name is used again.
  if (plat_window_bmp(path)) g_film_n++;
  return 1;
}
