// The app's entry: the command-line modes, one instance per data folder, the main window
// with its saved placement, the start-up sequence and the close.
#include "text.h"
#include "deskenv.h"
#include "deskshell/shell.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "accounts.h"
#include "app.h"
#include "bridge.h"
#include "looks.h"
#include "menu.h"
#include "nav.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "rec.h"
#include "signin.h"
#include "strip.h"
#include "tabs.h"
#include "tray.h"
#include "web.h"

namespace {

double g_t0 = 0;  // when the process started (plat_ms)

// Makes a second `desk_start` return without doing anything.
bool g_started = false;

bool has_arg(int argc, char** argv, const char* a) {
  for (int i = 1; i < argc; i++)
    if (!strcmp(argv[i], a)) return true;
  return false;
}

std::string data_file(const char* name) { return std::string(desk_data_dir()) + "/" + name; }

std::string read_trim(const std::string& path, size_t max) {
  std::string buf = read_text(path, max);
  while (!buf.empty() && (buf.back() == '\n' || buf.back() == '\r' || buf.back() == ' ' || buf.back() == '\t'))
    buf.pop_back();
  return buf;
}

// The window is revealed even when loading failed, so the failure can be seen. A cancelled
// navigation does not count as a failure.
void nav_done(int ok, int cancelled) {
  desk_metric("nav-done");
  desk_window_reveal();
  if (!ok && !cancelled) desk_nav_failed();
}

int base_permits(const char* url) {
  const char* base = desk_base();
  size_t n = strlen(base);
  return ieq_prefix(url, base) && (url[n] == '/' || url[n] == 0) ? 1 : 0;
}

// Returning 0 keeps the app running. The placement is saved first, so it is kept whether the
// window is closed, hidden to the tray or stays open. A negative choice calls the close off, and 1
// hides the window.
int on_close() {
  place_save();
  if (!desk_tray_off()) {
    int keep = close_keeps_tray();
    if (keep < 0) return 0;
    if (keep == 1) {
      plat_window_hide();
      return 0;
    }
  }
  return desk_should_close();
}

void tray_command(int cmd) {
  // These 24 command numbers stand for the tabs listed in the tray menu: 0x7E03 selects the tab at
  // index 3. Other numbers are ordinary app commands.
  if (cmd >= 0x7E00 && cmd < 0x7E00 + 24) {
    plat_window_front();
    desk_tabs_select_id(desk_tray_tab(cmd - 0x7E00));
    return;
  }
  desk_command(cmd);
}

void place_from_file() {
  std::string s = read_trim(data_file("window.txt"), 119);
  long v[5] = {0, 0, 0, 0, 0};
  int n = sscanf(s.c_str(), "%ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4]);
  // The first four numbers are required, and a size below 200 by 150 is refused, so a damaged file
  // leaves the window as it was created. The fifth may be absent, which means not maximized.
  if (n < 4 || v[2] < 200 || v[3] < 150) return;
  plat_window_place(v[0], v[1], v[2], v[3], n >= 5 && v[4] != 0);
}

}  // namespace

// Appends a name and the milliseconds since `desk_start` set `g_t0`. The file is opened and closed
// for each line, so earlier lines do not depend on how the app ends.
void desk_metric(const char* name) {
  const std::string& path = desk_env().metrics.text;
  if (path.empty()) return;
  if (FILE* f = fopen(path.c_str(), "a")) {
    fprintf(f, "%s %.0f\n", name, plat_ms() - g_t0);
    fclose(f);
  }
}

void place_save() {
  // With a window size given from outside, the placement is neither saved here nor restored in
  // `desk_main`, so such a run leaves the person's own placement alone.
  if (desk_env().frame.set) return;
  long l, t, w, h;
  int max;
  if (!plat_window_placement(&l, &t, &w, &h, &max)) return;
  // The order of the numbers must match what `place_from_file` reads.
  std::string line = std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(w) + " " + std::to_string(h) +
                     " " + std::to_string(max);
  plat_write_file(data_file("window.txt").c_str(), line.c_str());
}

// Closes the terminals and returns 1, which lets the close go on. The terminate hook calls it as
// well and ignores the result.
int desk_should_close() {
  plat_term_close_all();
  desk_edu_close();
  return 1;
}

void desk_start() {
  if (g_started) return;
  if (desk_login().launch_cfg.empty()) desk_login().launch_cfg = cut(desk_env().config_dir.text, 1023);
  g_started = true;
  g_t0 = plat_ms();
  plat_mkdirs(desk_data_dir());
  // Only the word `off` turns this off, so a missing or empty file means on.
  awake_set(read_trim(data_file("awake.txt"), 16) != "off");
  desk_load_base();
  plat_menu_install();
  std::string account = read_trim(data_file("current-account.txt"), 200);
  if (account.size() > 199) account.resize(199);
  // The test is whether the variable is set, not whether it has text, so an empty value overrides
  // the saved account and starts signed out.
  if (desk_env().account.set) account = desk_env().account.text;
  if (const std::string& tf = desk_env().ticket_file.text; !tf.empty()) {
    std::string t = read_trim(tf.c_str(), 4095);
    desk_login().want_ticket = cut(t, 4095);
    // The ticket file is deleted once read, so a later start does not pick up the same ticket.
    plat_delete_file(tf.c_str());
  }
  desk_metric("window-shown");
  web_start(account.empty() ? nullptr : account.c_str());
  desk_tabs_start();
}

constexpr const char* kUsage =
    "usage: vexmoor-app [--selftest | --rec-probe | --help]\n"
    "\n"
    "The Vexmoor desktop app: the service's web app in a window of its own, signed in\n"
    "through your browser. One app runs per data folder (VEXMOOR_DESK_DIR, else\n"
    "$XDG_DATA_HOME/vexmoor); a second start brings its window to the front.\n"
    "\n"
    "  --selftest   check the app's own rules and print the report (no window)\n"
    "  --rec-probe  say whether dictation can be used on this computer\n"
    "  --help, -h   show this text\n";

// The modes that print and exit come before the instance claim, so they work while the app is
// running and do not bring its window forward. After the claim, the early exits and the normal end
// join the workers before returning.
int desk_main(int argc, char** argv) {
  if (has_arg(argc, argv, "--help") || has_arg(argc, argv, "-h")) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (has_arg(argc, argv, "--rec-probe")) {
    char line[120];
    int r = desk_win_rec_probe(line, sizeof line);
    fputs(line, stdout);
    fflush(stdout);
    char exe[1024];
    plat_exe_path(exe, sizeof exe);
    // The result is also written next to the program, under its path with `.rec-probe.txt` added.
    // If the path is not known, `argv[0]` takes its place.
    plat_write_file((std::string(exe[0] ? exe : argv[0]) + ".rec-probe.txt").c_str(), line);
    return r;
  }
  if (has_arg(argc, argv, "--selftest")) {
    static char report[32768];
    int failed = desk_selftest(report, sizeof report);
    fputs(report, stdout);
    fflush(stdout);
    return failed ? 1 : 0;
  }
  int claim = plat_instance_claim(desk_data_dir());
  if (claim == 0) return 0;  // the running window was told to come forward
  // Whether dictation is offered is known by the time the page's script is put together.
  desk_rec_warm();
  // Before the display: a start that cannot open it has still counted as a start on trial.
  if (desk_update_boot() == 0) {
    plat_workers_join();
    return 0;
  }
  if (!plat_ui_init(&argc, &argv)) {
    fprintf(stderr, "vexmoor-app: cannot open the display\n");
    plat_workers_join();
    return 1;
  }
  int w = 1200, h = 800;
  bool framed = desk_env().frame.set;
  // Both numbers are needed, and small ones are raised to the minimum: `300x300` becomes 560 by
  // 420.
  if (framed && sscanf(desk_env().frame.text.c_str(), "%dx%d", &w, &h) == 2) {
    if (w < 560) w = 560;
    if (h < 420) h = 420;
  } else {
    // Set again because a half-readable value such as `900` has already changed `w` by the time it
    // is refused.
    w = 1200;
    h = 800;
  }
  desk_prepare_theme();
  if (!plat_window_create("Vexmoor", w, h, desk_look_rgb(desk_theme_dark(), 0))) {
    plat_workers_join();
    return 1;
  }
  if (!framed) place_from_file();
  // The hook tables are static so that the addresses handed over stay valid for as long as the
  // main loop runs.
  static const plat_ui_hooks ui = {desk_command, desk_key, desk_menu_dynamic_label, desk_cmd_enabled};
  plat_ui_set_hooks(&ui);
  static const plat_web_hooks web = {desk_nav_decide, desk_signed_out_nav, desk_new_window,
                                     nav_done,        desk_title_changed,  desk_message_allowed,
                                     desk_message,    desk_capture_done,   base_permits};
  plat_web_set_hooks(&web);
  static const plat_tabs_hooks tabs = {desk_tabs_strip_message,
                                       desk_tabs_newtab_message,
                                       desk_tabs_guide_message,
                                       desk_tabs_term_message,
                                       desk_nav_decide,
                                       desk_message_allowed,
                                       [](int tid) { desk_term_exited(tid); },
                                       desk_command,
                                       desk_tabs_new_menu_rows,
                                       [](int) { desk_metric("pane-shown"); }};
  plat_tabs_set_hooks(&tabs);
  plat_instance_on_front(plat_window_front);
  plat_on_close(on_close);
  // Ended by a signal: what a close saves is saved and the panes are closed, without a question.
  plat_on_terminate([] {
    place_save();
    desk_should_close();
  });
  static const plat_tray_hooks tray = {desk_tray_rows,     tray_command,    desk_notify_clicked,
                                       desk_notify_closed, tray_check_tick, film_tick_win};
  plat_tray_set_hooks(&tray);
  // Comes after the hooks are in place, because it starts the web view and the tabs, whose events
  // arrive through them.
  desk_start();
  desk_window_dark(desk_theme_dark());
  plat_on_system_scheme(desk_system_scheme_changed);
  desk_tray_install();
  desk_film_start();
  int code = plat_main_loop();
  signin_close();
  plat_workers_join();
  return code;
}
