// What other instances and the command pipe send the window: text to type, command lines and
// frame captures, and the commands' own answers (reload, placing, running in a tab).
#include "termapp/window.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "plat/fs.h"
#include "plat/ptyjob.h"
#include "render/present.h"
#include "render/winstate.h"
#include "termapp/handover.h"
#include "termapp/keys.h"
#include "termapp/media_panes.h"
#include "termapp/tasks.h"
#include "termapp/tab.h"
#include "ui/settings_actions.h"
#include "window_proc.h"

namespace winproc {

namespace {

// The browser tabs' state as a test reads it (only under a test config, as the font menu's).
int browser_state_test(const std::string& path) {
  if (!plat::hasEnv("VEXMOOR_TERM_TEST_CONFIG") || path.empty() || path.size() > 4096 || !proc().browser) return 0;
  return base::writeFileAtomic(
             path, proc().browser->state().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644)
             ? 0
             : 1;
}

// A command-pipe text: "WORD" or "WORD ARGUMENT".
bool cmd_is(const std::string& text, const char* word, std::string* arg = nullptr) {
  size_t n = strlen(word);
  if (text.compare(0, n, word) != 0) return false;
  if (text.size() == n) {
    if (arg) arg->clear();
    return true;
  }
  if (!arg || text[n] != ' ') return false;
  *arg = text.substr(n + 1);
  return true;
}

// "X,Y" with Y -1 when missing.
void two_numbers(const std::string& s, int* x, int* y) {
  *x = atoi(s.c_str());
  size_t comma = s.find(',');
  *y = comma == std::string::npos ? -1 : atoi(s.c_str() + comma + 1);
}

// "reload": hands the running tabs to a new process; 1 once it took over.
int window_reload() {
  std::string exe = plat::getEnv("VEXMOOR_TERM_RELOAD_EXE");
  if (exe.empty()) exe = launchCfg().g_self_exe.empty() ? plat::executablePath() : launchCfg().g_self_exe;
  std::string reason;
  if (reload_into(exe, reason)) {
    proc().handed_over = true;
    return 1;
  }
  if (term::perfLog().g_perf_log) {
    fprintf(term::perfLog().g_perf_log, "reload failed: %s\n", reason.c_str());
    fflush(term::perfLog().g_perf_log);
  }
  invalidate();
  return 0;
}

int run_in_tab(const std::string& text) {
  Tab* t = active_tab();
  if (!t) return 0;
  if (!text.empty()) {
    std::string line = text + "\r";
    tab_write(t, line.data(), line.size());
  }
  if (proc().win) plat::guiRaise(proc().win);
  invalidate();
  return 1;
}

}  // namespace

// After a hand-over: the session lock follows as soon as the old process is gone.
void watch_old_window(int pid) {
  (void)app_task([pid](const base::Context& ctx) {
    plat::Fd fd = plat::pidfdOpen(pid);
    if (fd.valid()) {
      const int fds[2] = {fd.get(), ctx.fd()};
      while (plat::pollReadable(fds, -1) == -2) {
      }
    }
    // A window that goes first takes its event queue with it: nothing is told then.
    if (!ctx.done()) plat::guiPushUser(U_OLD_GONE, 0, 0);
  });
}

}  // namespace winproc

using namespace winproc;

int copydata(uint32_t code, const void* data, size_t len) {
  // The whole payload (a pipe message holds at most 64 KiB): a long text or command is not
  // cut. Its own trailing zero is not part of it.
  std::string text(static_cast<const char*>(data), len);
  if (!text.empty() && text.back() == 0) text.pop_back();
  if (code == kCopyText) {
    Tab* t = input_tab();
    if (!t) return 0;
    if (t->kind == KIND_BROWSER && proc().browser && proc().browser->text(text)) {
      invalidate();
      return 1;
    }
    if (t->help) {
      int k = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
      help_key(t, k == '\n' ? 13 : k);
      return 1;
    }
    if (term::perfLog().g_lat_log && !term::perfLog().g_lat_key) {
      term::lat_finish();
      term::perfLog().g_lat_key = term::qpc_now();
    }
    for (char& c : text)
      if (c == '\n') c = '\r';
    tab_write(t, text.data(), text.size());
    return 1;
  }
  if (code == kCopySnap) {
    if (!term::presenter().g_gfx_ready) return 0;
    // The path is kept as it came, cut to what a capture path may hold.
    term::presenter().g_snap_path = text.substr(0, std::min<size_t>(strlen(text.c_str()), 259));
    paint();
    return 1;
  }
  if (code == kCopyCommand) return window_command(text.substr(0, strlen(text.c_str())));
  return 0;
}

int window_command(const std::string& text) {
  std::string arg;
  if (cmd_is(text, "newtab")) {
    new_tab_here();
    invalidate();
    return 1;
  }
  if (cmd_is(text, "run", &arg)) {
    if (tabReg().g_ntabs >= kMaxTabs) return 0;
    new_tab_here();
    return run_in_tab(arg);
  }
  if (cmd_is(text, "runhere", &arg)) return run_in_tab(arg);
  if (cmd_is(text, "ensure", &arg)) {
    size_t blank = arg.find(' ');
    if (blank == std::string::npos || blank > 31) return 0;
    return ensure_tab(arg.substr(0, blank).c_str(), arg.c_str() + blank + 1, 1);
  }
  if (cmd_is(text, "nexttab")) {
    if (tabReg().g_ntabs) activate((tabReg().g_active + 1) % tabReg().g_ntabs);
    update_title();
    invalidate();
    return 1;
  }
  if (cmd_is(text, "closetab")) {
    if (tabReg().g_ntabs) close_tab(tabReg().g_active);
    if (tabReg().g_ntabs) update_title();
    invalidate();
    return 1;
  }
  if (cmd_is(text, "close")) {
    close_window();
    return 1;
  }
  if (cmd_is(text, "reload")) return window_reload();
  if (TermUpdate* u = proc().update) {
    if (cmd_is(text, "updateclick")) {
      update_mark_click(*u);
      return 1;
    }
    if (cmd_is(text, "updatedismiss")) {
      update_mark_dismiss(*u);
      return 1;
    }
    if (cmd_is(text, "updateinput")) {
      update_input(*u);
      return 1;
    }
    if (cmd_is(text, "updatestate", &arg)) return update_status(*u, arg);
  } else if (cmd_is(text, "updateclick") || cmd_is(text, "updatedismiss") || cmd_is(text, "updateinput") ||
             cmd_is(text, "updatestate", &arg)) {
    return 0;
  }
  if (cmd_is(text, "hover", &arg)) {
    two_numbers(arg, &term::pointerState().g_mouse_x, &term::pointerState().g_mouse_y);
    term::settings_point();
    invalidate();
    return 1;
  }
  if (cmd_is(text, "click", &arg)) {
    int x = 0, y = 0;
    two_numbers(arg, &x, &y);
    term::settings_click(x, y);
    return 1;
  }
  if (cmd_is(text, "fontmenu", &arg)) return term::font_menu_test_state(arg);
  if (cmd_is(text, "panestate", &arg)) return panes_test_state(arg);
  if (cmd_is(text, "browserstate", &arg)) return browser_state_test(arg);
  if (cmd_is(text, "jump")) {
    jump_to_attention();
    invalidate();
    return 1;
  }
  if (cmd_is(text, "tab", &arg)) {
    activate(atoi(arg.c_str()));
    update_title();
    invalidate();
    return 1;
  }
  bool right = false;
  if (cmd_is(text, "press", &arg) || (right = cmd_is(text, "rpress", &arg))) {
    int x = 0, y = 0;
    two_numbers(arg, &x, &y);
    const int b = right ? MB_RIGHT : MB_LEFT;
    mouse_move(x, y, 0, 0);
    mouse_down(b, x, y, 0, 1);
    mouse_up(b, x, y, 0);
    invalidate();
    return 1;
  }
  if (cmd_is(text, "nchover", &arg) || cmd_is(text, "tophover", &arg)) {
    (text[0] == 'n' ? term::winState().g_nc_hover : term::winState().g_top_hover) = atoi(arg.c_str());
    invalidate();
    return 1;
  }
  if (cmd_is(text, "sel", &arg)) {
    Tab* t = active_tab();
    long long a = 0, b = 0, c = 0, d = 0;
    if (!t || sscanf(arg.c_str(), "%lld %lld %lld %lld", &a, &b, &c, &d) != 4) return 0;
    // Lines count from the top of the screen, the history's lines added.
    term::pointerState().g_sel_on = 1;
    term::pointerState().g_sel_a_row = t->term.base_line + a;
    term::pointerState().g_sel_a_col = int(b);
    term::pointerState().g_sel_b_row = t->term.base_line + c;
    term::pointerState().g_sel_b_col = int(d);
    invalidate();
    return 1;
  }
  return 0;
}
