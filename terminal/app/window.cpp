// The terminal window: its creation and first tabs, the event loop that is the hub of the UI
// thread, its services to the rest of the program and its end. The loop's events are answered
// in window_events.cpp, the command pipe's and other instances' data in window_commands.cpp.
#include "termapp/window.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "plat/fs.h"
#include "plat/signals.h"
#include "plat/tabio.h"
#include "render/frame.h"
#include "render/grid.h"
#include "render/look.h"
#include "render/present.h"
#include "render/quads.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/env.h"
#include "termapp/config.h"
#include "termapp/handover.h"
#include "termapp/label.h"
#include "termapp/panel_tabs.h"
#include "termapp/pipe.h"
#include "termapp/tasks.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"
#include "window_proc.h"

namespace winproc {

namespace {

void wake_loop() {
  // At most one wake-up waits in the queue; the loop takes every notice at once.
  if (!proc().wake_pending.exchange(true)) plat::guiPushUser(U_NOTICE, 0, 0);
}

void wake_for_pipe() { plat::guiPushUser(U_PIPE, 0, 0); }

// The normal rectangle of the window, kept while it is neither maximised nor minimised.
int s_norm_x = 0, s_norm_y = 0, s_norm_w = 0, s_norm_h = 0;

Placement placement_now() {
  Placement p;
  if (!proc().win || s_norm_w <= 0 || s_norm_h <= 0) return p;
  p.valid = true;
  p.show = plat::guiMaximized(proc().win) ? 3 : 1;
  p.left = s_norm_x;
  p.top = s_norm_y;
  p.right = long(s_norm_x) + s_norm_w;
  p.bottom = long(s_norm_y) + s_norm_h;
  return p;
}

void set_shown() {
  term::ShownTab& s = term::frameState().g_shown_tab;
  Tab* t = active_tab();
  // A previewed tab is shown while typing still goes to the active one.
  if (term::chrome_preview_active())
    for (int i = 0; i < tabReg().g_ntabs; i++)
      if (tabReg().g_tabs[i]->id == term::panelActs().g_tab_preview[1]) t = tabReg().g_tabs[i];
  s.term = t ? &t->term : nullptr;
  s.id = t ? int(t->id) : 0;
  s.kind = t ? t->kind : 0;
  s.holds = nullptr;
  s.page = t && t->kind == KIND_BROWSER ? &t->page : nullptr;
  s.native = t && t->kind == KIND_BROWSER && t->native_view;
  if (proc().browser) proc().browser->prepare_shown(t);
}

void grid_size() {
  int w = 0, h = 0;
  term::client_size(&w, &h);
  w -= term::text_left() + term::text_pad();
  h -= term::text_top() + term::text_pad();
  int cw = std::max(term::font_cell_w(term::fontState().g_font), 1),
      ch = std::max(term::font_cell_h(term::fontState().g_font), 1);
  tabReg().g_cols = std::clamp(w / cw, 10, 1000);
  tabReg().g_rows = std::clamp(h / ch, 3, 500);
}

}  // namespace

void set_timer(int id, int ms) { plat::guiSetTimer(id, ms); }

// The tick of an input, never 0 (which stands for "no input yet").
uint32_t input_tick() { return std::max<uint32_t>(term_tick(), 1); }

bool post_resync(uint32_t signature, std::string* output) {
  return plat::guiPushUser(U_RESYNC, reinterpret_cast<intptr_t>(output), intptr_t(signature));
}

void remember_normal() {
  if (!proc().win || term::fontState().g_embed || plat::guiMinimized(proc().win) || plat::guiMaximized(proc().win))
    return;
  plat::guiWindowPosition(proc().win, &s_norm_x, &s_norm_y);
  plat::guiWindowSize(proc().win, &s_norm_w, &s_norm_h);
}

int scale_for(int dpi) { return (dpi < 144 || term::fontState().g_embed) ? 1 : (dpi + 48) / 96; }

void resize_all() {
  grid_size();
  if (term::panelState().g_pane_grid) {
    int cols = 0, rows = 0;
    term::grid_window_cells(&cols, &rows);
    term::grid_measure(cols, rows);
  }
  for (int i = 0; i < tabReg().g_ntabs; i++) tab_fit(tabReg().g_tabs[i]);
}

void paint() {
  proc().paint_due = false;
  if (!term::presenter().g_gfx_ready) return;
  set_shown();
  term::paint_now();
  if (proc().wheel_at) {
    char line[64];
    snprintf(line, sizeof line, "wheel: %.2f ms to its frame", term::qpc_ms(proc().wheel_at, term::qpc_now()));
    trace(line);
    proc().wheel_at = 0;
  }
  if (!proc().painted) {
    proc().painted = true;
    if (proc().update) update_first_frame(*proc().update);
  }
}

void save_window_size() {
  if (!proc().win || term::fontState().g_embed || plat::guiMinimized(proc().win) || plat::guiMaximized(proc().win))
    return;
  plat::guiWindowSize(proc().win, &cfgState().g_win_w, &cfgState().g_win_h);
}

void end_session_saves() {
  remember_dir(active_tab());
  config_save();
}

void close_window() {
  if (proc().closing) return;
  if (!term::fontState().g_embed) {
    remember_dir(active_tab());
    save_window_size();
    config_save();
    (void)session_save();
    session_save_wait();
  }
  proc().closing = true;
}

}  // namespace winproc

namespace {

using namespace winproc;

// Turns the end-of-session signals into an event for the loop.
class SignalWatch {
 public:
  SignalWatch() {
    fd_ = plat::watchTerminationSignals();
    if (fd_ < 0) return;
    thread_ = std::jthread([this](std::stop_token) {
      for (;;) {
        int fds[2] = {fd_, stop_.fd()};
        int r = plat::pollReadable(std::span<const int>(fds, 2), -1);
        if (r == -2) continue;
        if (r != 0) return;
        char b[16];
        plat::readSome(fd_, b);
        plat::guiPushUser(U_SIGNAL, 0, 0);
      }
    });
  }
  ~SignalWatch() {
    stop_.signal();
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  plat::Event stop_;
  std::jthread thread_;
};

void open_logs() {
  const std::string dir = plat::tempDir();
  // A window that takes over from another goes on with its log.
  const char* mode = adopting() ? "ab" : "wb";
  if (term::termEnv().perf_log) term::perfLog().g_perf_log = fopen((dir + "/vexmoor-perf.txt").c_str(), mode);
  if (term::termEnv().lat_log) term::perfLog().g_lat_log = fopen((dir + "/vexmoor-lat.txt").c_str(), "wb");
}

void first_tabs(const EmbedArgs& embed) {
  if (embed.on) {
    launchCfg().g_app_mode = 0;
    if (embed.kind == "vxm") {
      char args[160];
      if (!embed.sid.empty())
        snprintf(args, sizeof args, "--resume %s --console d-%s", embed.sid.c_str(), embed.sid.c_str());
      else snprintf(args, sizeof args, "--new --console d-%lu-%d", (unsigned long)plat::currentPid(), embed.id);
      plat_chat_open(args);
      return;
    }
    std::string dir = plat::getEnv("VEXMOOR_EMBED_DIR");
    const char* folder = !dir.empty() && dir_exists(dir.c_str()) ? dir.c_str() : launchCfg().g_start_dir;
    int kind = embed.kind == "cmd" ? KIND_CMD : embed.kind == "wsl" ? KIND_SHELL : KIND_POWERSHELL;
    Tab* t = tab_create_ex(folder, 0, kind, nullptr, nullptr, nullptr, 0);
    if (!t) return;
    tabReg().g_tabs[tabReg().g_ntabs++] = t;
    activate(tabReg().g_ntabs - 1);
    return;
  }
  const StartFlags& f = startState().g_start_flags;
  if (adopting()) {
    if (adopt_tabs() > 0) {
      set_timer(T_SPARE, 1000);
      return;
    }
    // Nothing came over: a first tab as any start has.
    if (launchCfg().g_app_mode == 1) plat_chat_open(nullptr);
    else new_tab_here();
    return;
  }
  if (!f.folder_given && session_restore() > 0) set_timer(T_SPARE, 1000);
  else if (launchCfg().g_app_mode == 1) plat_chat_open(nullptr);
  else new_tab_here();
  if (!f.folder_given && !f.named_session) session_open_others(f.no_activate);
  if (!f.ensure_name.empty()) ensure_tab(f.ensure_name.c_str(), f.ensure_cmd.c_str(), 0);
}

// The media panes live with the window: the music's fetches and the camera's threads answer
// into the loop, their timer is the window's media timer.
void media_start() {
  proc().media = std::make_unique<MediaPanes>([] { plat::guiPushUser(U_MUSIC, 0, 0); },
                                              [] {
                                                // Frames tell of themselves at most every 15 ms;
                                                // one wake-up in the queue is enough.
                                                if (!proc().camera_wake.exchange(true))
                                                  plat::guiPushUser(U_CAMERA, 0, 0);
                                              },
                                              [](int ms) { set_timer(T_MEDIA, ms); }, open_folder);
  // The music pane's Site button: the feed's site in a new browser tab beside the active one.
  proc().media->music().open_site = [](const std::string& url) {
    if (!proc().browser) return;
    const Tab* a = active_tab();
    if (proc().browser->new_tab(url, a ? a->id : 0, false, "")) update_title();
    invalidate();
  };
  set_media_panes(proc().media.get());
  term::frameState().g_overlay = proc().media.get();
}

// Before the tabs and the queue go: a recording is saved, and no fetch or camera answers into
// a queue that is gone.
void media_end() {
  if (!proc().media) return;
  proc().media->quit();
  term::frameState().g_overlay = nullptr;
  set_media_panes(nullptr);
  proc().media.reset();
}

// The end of the window: every tab's program and thread ends before the event queue goes, so
// no thread posts into a queue that is gone.
// No hand-over is under way: the window's end is the end of every tab's program and of all it
// started, also what left the program's session. Each pty host ends its own tree.
void ask_tabs_to_end() {
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (tabReg().g_tabs[i]->has_pty && tabReg().g_tabs[i]->proc.pid > 0)
      (void)plat::askWindowEnd(tabReg().g_tabs[i]->proc.pid);
  if (tabReg().g_spare && tabReg().g_spare->has_pty && tabReg().g_spare->proc.pid > 0)
    (void)plat::askWindowEnd(tabReg().g_spare->proc.pid);
}

// The display went away under the window: nothing can be drawn or saved through it any more.
// The tabs end as at any end of the window, and the process goes at once.
void display_lost() {
  pipe_thread_stop();
  ask_tabs_to_end();
  if (term::perfLog().g_perf_log) fflush(term::perfLog().g_perf_log);
  std::_Exit(1);
}

void shut_down(std::unique_ptr<SignalWatch>& signals) {
  pipe_thread_stop();
  media_end();
  if (proc().browser) proc().browser->quit();
  // After the pipe's thread, which starts tasks of its own; before the queue they post into.
  app_tasks_stop();
  set_notice_wake(nullptr);
  // The tear-down then finds the hosts ending.
  ask_tabs_to_end();
  for (int i = tabReg().g_ntabs - 1; i >= 0; i--) teardown_later(tabReg().g_tabs[i]);
  tabReg().g_ntabs = 0;
  if (tabReg().g_spare) {
    teardown_later(tabReg().g_spare);
    tabReg().g_spare = nullptr;
  }
  teardown_join_all();
  signals.reset();
  for (int id = 0; id < 16; id++) plat::guiSetTimer(id, 0);
  term::frameState().g_shown_tab = term::ShownTab{};
  term::presenter().g_set_timer = nullptr;
  term::gfx_release();
  term::winState().g_hwnd = nullptr;
  plat::guiWindowDestroy(proc().win);
  proc().win = nullptr;
  plat::guiQuit();
  session_release();
}

}  // namespace

using namespace winproc;

void invalidate() {
  if (proc().win) proc().paint_due = true;
}

void win_beep() {
  if (proc().win) plat::guiBell(proc().win);
}

int win_ask(const char* text) { return plat::guiAsk(proc().win, term::kProductName, text) ? 1 : 0; }

void set_clipboard_utf8(const char* text, size_t len) {
  if (!proc().win || !text) return;
  std::string copy(text, len);
  plat::guiSetClipboardText(proc().win, copy.c_str());
}

void set_primary_utf8(const char* text, size_t len) {
  if (!proc().win || !text) return;
  std::string copy(text, len);
  plat::guiSetPrimaryText(copy.c_str());
}

std::string window_title(const Tab* t) {
  if (!t) return {};
  std::string label = tab_label(t, 255);
  std::string title = label + " — vexmoor";
  return title;
}

void update_title() {
  Tab* t = active_tab();
  if (!t || !proc().win) return;
  plat::guiSetTitle(proc().win, window_title(t).c_str());
}

int tell_window() { return proc().win ? plat::guiTellWindows(proc().win) : 0; }

int window_run(const EmbedArgs& embed, int app_mode, TermUpdate* update) {
  proc().update = update;
  // The device check runs while the window and the first tab are made.
  std::promise<void> device_done;
  std::future<void> device_wait = device_done.get_future();
  std::jthread device([&device_done] {
    term::gfx_device_thread();
    device_done.set_value();
  });

  std::string err;
  if (!plat::guiInit(&err)) {
    device.join();
    plat::guiErrorBox(term::kProductName, ("vexmoor: no display for the window: " + err).c_str());
    return 1;
  }
  open_logs();
  if (embed.on) {
    term::fontState().g_embed = 1;
    term::embed_look(atoi(plat::getEnv("VEXMOOR_EMBED_DARK").c_str()));
  }
  int dpi = plat::guiDisplayDpi();
  term::fontState().g_dpi = dpi;
  term::fontState().g_scale = scale_for(dpi);
  term::font_fit_dpi(dpi);
  term::term_look_sync();

  // A top-level window's text keeps clear of its resize zones and caption buttons.
  term::winState().g_text_inset = embed.on ? 0 : 1;
  int w = cfgState().g_win_w, h = cfgState().g_win_h;
  if (w < 300 || h < 160) {
    w = 120 * term::font_cell_w(term::fontState().g_font) + term::text_left() + term::text_pad();
    h = 36 * term::font_cell_h(term::fontState().g_font) + term::text_top() + term::text_pad();
  }
  trace("class registered");
  plat::GuiWindowSpec spec;
  spec.title = "Vexmoor";
  spec.width = embed.on ? 0 : w;
  spec.height = embed.on ? 0 : h;
  spec.hidden = !embed.on;
  spec.embedParent = embed.on ? embed.parent : 0;
  proc().win = plat::guiWindowCreate(spec, &err);
  if (!proc().win) {
    device.join();
    plat::guiErrorBox(term::kProductName, ("vexmoor: the window cannot be made: " + err).c_str());
    plat::guiQuit();
    return 1;
  }
  term::winState().g_hwnd = proc().win;
  plat::guiOnDisplayLost(display_lost);
  trace("WM_CREATE");
  trace("window created");
  if (!embed.on) {
    dpi = plat::guiDpi(proc().win);
    term::fontState().g_dpi = dpi;
    term::fontState().g_scale = scale_for(dpi);
    term::font_fit_dpi(dpi);
    term::term_look_sync();
    plat::guiSetHitTest(proc().win, hit_test, nullptr);
    plat::guiSetMinimumSize(proc().win, 300, 160);
  }
  grid_size();
  term::presenter().g_set_timer = set_timer;
  if (!embed.on) {
    sessState().g_placement_now = placement_now;
    Placement p;
    if (adopting()) p = adopt_placement();
    else if (!startState().g_start_flags.folder_given) p = session_placement();
    if (p.valid)
      plat::guiPlace(proc().win, int(p.left), int(p.top), int(p.right - p.left), int(p.bottom - p.top), p.show == 3);
    plat::guiShow(proc().win);
    // --no-activate (the other sessions of a start) leaves the focus where it is.
    if (!startState().g_start_flags.no_activate) plat::guiRaise(proc().win);
    remember_normal();
    if (p.valid) grid_size();
  }
  trace("window shown");
  launchCfg().g_app_mode = app_mode == 2 ? 1 : app_mode == -1 ? 0 : app_mode_pick(1, nullptr, 1);

  set_notice_wake(wake_loop);
  media_start();
  BrowserTabs browser(BrowserWindow{[] { plat::guiPushUser(U_BROWSER, 0, 0); },
                                    [](int ms) { set_timer(T_BROWSER, ms); }, invalidate, update_title});
  proc().browser = &browser;
  term::viewsState().g_browser_view = [](uint32_t id, int cols, int rows) -> const Term* {
    return proc().browser ? proc().browser->mini_view(id, cols, rows) : nullptr;
  };
  term::frameHooks().over_panel = [] { proc().browser->draw_overlays(); };
  term::frameHooks().over_all = [] { proc().browser->draw_nav(); };
  panel_tabs_install();
  term::settingsModel().g_settings_host.refit = resize_all;
  auto signals = std::make_unique<SignalWatch>();
  // Not focused until the system says so.
  term::winState().g_focused = 0;
  tabReg().g_has_focus = 0;
  first_tabs(embed);
  trace("first tab spawned");
  set_timer(T_SESSION, 2000);
  set_timer(T_RESYNC, 10000);
  if (update && update->cfg.enabled) set_timer(T_UPDATE, 1000);
  update_title();

  device_wait.wait_for(std::chrono::milliseconds(5000));
  device.join();
  trace("D3D device ready");
  if (!term::gfx_init_swapchain(proc().win)) {
    plat::guiErrorBox(term::kProductName, term::kGfxStartError);
    shut_down(signals);
    return 1;
  }
  trace("swap chain ready");
  invalidate();
  // Anything the first tab said while the device was made.
  on_notices();
  const bool serve_pipe = !embed.on && (!startState().g_start_flags.no_activate || plat::hasEnv("VEXMOOR_TERM_PIPE"));
  if (adopting()) {
    // The old window waits for this process's first frame, then asks its pipe.
    if (serve_pipe) pipe_thread_start(wake_for_pipe);
    paint();
    plat::guiRaise(proc().win);
    const int old = adopt_parent();
    adopt_done();
    if (old > 1) watch_old_window(old);
  }
  if (serve_pipe) pipe_thread_start(wake_for_pipe);

  while (!proc().closing) {
    plat::GuiEvent e;
    int wait = proc().paint_due ? 0 : term::fontState().g_embed ? 50 : -1;
    if (plat::guiWaitEvent(&e, wait)) dispatch(e);
    while (!proc().closing && plat::guiPollEvent(&e)) dispatch(e);
    if (proc().handed_over) {
      // Nothing is saved and no tab is closed: they are the new window's. The pipe's reply
      // goes out first.
      pipe_thread_stop();
      app_tasks_stop();
      if (term::perfLog().g_perf_log) fflush(term::perfLog().g_perf_log);
      std::_Exit(0);
    }
    if (term::fontState().g_embed) {
      int m = plat::guiEmbedMessages(proc().win);
      if (m == -2) close_window();
      else if (m >= 0) {
        term::embed_look(m);
        invalidate();
      }
    }
    if (cfgState().g_window_done) break;  // the last tab closed
    if (proc().paint_due && !proc().closing) paint();
  }

  shut_down(signals);
  term::viewsState().g_browser_view = nullptr;
  term::frameHooks() = {};
  proc().browser = nullptr;
  return 0;
}

void win_set_pointer(Pointer p) {
  if (proc().win) plat::guiSetPointer(pointer_of(p));
}

void win_take_focus() {
  if (proc().win) plat::guiTakeFocus(proc().win);
}

namespace {

// The window's side of its input files' requests.
class OwnLink : public WindowLink {
 public:
  void repaint() override { invalidate(); }
  void title_changed() override { update_title(); }
  void beep() override { win_beep(); }
  bool ask(const char* text) override { return win_ask(text) != 0; }
  void set_clipboard(const char* text, size_t len) override { set_clipboard_utf8(text, len); }
  void set_primary(const char* text, size_t len) override { set_primary_utf8(text, len); }
  void take_focus() override { win_take_focus(); }
  int tell_others() override { return tell_window(); }
  void open_browser() override {
    if (proc().browser) proc().browser->open_welcome();
  }
  void browser_tab_closed(uint32_t id) override {
    if (proc().browser) proc().browser->tab_closed(id);
  }
  bool browser_mouse(int kind, int button, int x, int y, int clicks, int held, bool on_panel) override {
    return proc().browser && proc().browser->mouse(kind, button, x, y, clicks, held, on_panel);
  }
  bool browser_wheel(int x, int y, int delta) override { return proc().browser && proc().browser->wheel(x, y, delta); }
  bool browser_view_click(uint32_t tab_id, int col, int row, bool pane) override {
    return proc().browser && proc().browser->view_click(tab_id, col, row, pane);
  }
};
OwnLink s_own_link;
// Installed before main runs, so no thread ever sees the link change.
[[maybe_unused]] const bool s_own_link_set = (set_window_link(&s_own_link), true);

}  // namespace
