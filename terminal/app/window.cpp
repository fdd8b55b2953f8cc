// The terminal window: its creation and first tabs, and the event loop that is the hub of the
// UI thread (caption and frame, size and DPI, paint pacing, focus, timers, the notices of the
// tabs' threads, keys, the mouse's routing, drops, closing).
#include "termapp/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/ptyjob.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "plat/tabio.h"
#include "platgui/events.h"
#include "platgui/window.h"
#include "render/caption.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/grid.h"
#include "render/look.h"
#include "render/motion.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/quads.h"
#include "render/settings.h"
#include "render/winstate.h"
#include "termapp/config.h"
#include "termapp/handover.h"
#include "termapp/keys.h"
#include "termapp/label.h"
#include "termapp/mouse.h"
#include "termapp/panel_tabs.h"
#include "termapp/pipe.h"
#include "termapp/session.h"
#include "termapp/tasks.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"
#include "ui/settings_actions.h"

namespace {

// The window's active tab (typing may go to a mini view's tab instead: `input_tab`).

// User events of the loop.
enum : int { U_NOTICE = 1, U_SIGNAL = 2, U_PIPE = 3, U_RESYNC = 4, U_OLD_GONE = 5 };

// Window timers (one-shot, re-armed when they fire).
enum : int { T_SPARE = 2, T_BUSY = 3, T_SESSION = 10, T_RESYNC = 11 };

plat::GuiWindow* s_win = nullptr;
bool s_paint_due = false;
bool s_closing = false;
bool s_first_output = false;
bool s_busy_timer = false;
bool s_handed_over = false;  // the tabs live in a new process now: end at once
int s_key_mods = 0;          // the modifiers of the last key press, for the text it makes
std::atomic<bool> s_wake_pending{false};

void wake_loop() {
  // At most one wake-up waits in the queue; the loop takes every notice at once.
  if (!s_wake_pending.exchange(true)) plat::guiPushUser(U_NOTICE, 0, 0);
}

void set_timer(int id, int ms) { plat::guiSetTimer(id, ms); }

// The tick of an input, never 0 (which stands for "no input yet").
uint32_t input_tick() { return std::max<uint32_t>(term_tick(), 1); }

void wake_for_pipe() { plat::guiPushUser(U_PIPE, 0, 0); }

bool post_resync(uint32_t signature, std::string* output) {
  return plat::guiPushUser(U_RESYNC, reinterpret_cast<intptr_t>(output), intptr_t(signature));
}

// The normal rectangle of the window, kept while it is neither maximised nor minimised.
int s_norm_x = 0, s_norm_y = 0, s_norm_w = 0, s_norm_h = 0;

void remember_normal() {
  if (!s_win || term::fontState().g_embed || plat::guiMinimized(s_win) || plat::guiMaximized(s_win)) return;
  plat::guiWindowPosition(s_win, &s_norm_x, &s_norm_y);
  plat::guiWindowSize(s_win, &s_norm_w, &s_norm_h);
}

Placement placement_now() {
  Placement p;
  if (!s_win || s_norm_w <= 0 || s_norm_h <= 0) return p;
  p.valid = true;
  p.show = plat::guiMaximized(s_win) ? 3 : 1;
  p.left = s_norm_x;
  p.top = s_norm_y;
  p.right = long(s_norm_x) + s_norm_w;
  p.bottom = long(s_norm_y) + s_norm_h;
  return p;
}

int scale_for(int dpi) { return (dpi < 144 || term::fontState().g_embed) ? 1 : (dpi + 48) / 96; }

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
  s_paint_due = false;
  if (!term::presenter().g_gfx_ready) return;
  set_shown();
  term::paint_now();
}

void save_window_size() {
  if (!s_win || term::fontState().g_embed || plat::guiMinimized(s_win) || plat::guiMaximized(s_win)) return;
  plat::guiWindowSize(s_win, &cfgState().g_win_w, &cfgState().g_win_h);
}

void end_session_saves() {
  remember_dir(active_tab());
  config_save();
}

void close_window() {
  if (s_closing) return;
  if (!term::fontState().g_embed) {
    remember_dir(active_tab());
    save_window_size();
    config_save();
    (void)session_save();
  }
  s_closing = true;
}

// The caption: the pointer's zone for the system's move and resize.
plat::HitZone hit_test(int x, int y, void*) {
  using plat::HitZone;
  if (term::fontState().g_embed || !s_win) return HitZone::Normal;
  // While the panel is dragged the whole window is the drag's.
  if (term::panelState().g_panel_dragging) return HitZone::Normal;
  int w = 0, h = 0;
  term::client_size(&w, &h);
  const int s = term::fontState().g_scale, edge = 5 * s, corner = 16 * s;
  const bool maxed = plat::guiMaximized(s_win);
  if (!maxed) {
    // No system border: the left, right and bottom edges resize too.
    const bool left = x < edge, right = x >= w - edge, bottom = y >= h - edge;
    if (bottom || ((left || right) && y >= h - corner)) {
      if (x < corner) return HitZone::ResizeBottomLeft;
      if (x >= w - corner) return HitZone::ResizeBottomRight;
      if (bottom) return HitZone::ResizeBottom;
    }
    if (left && y >= corner) return HitZone::ResizeLeft;
    if (right && y >= corner) return HitZone::ResizeRight;
    if (y < edge || ((left || right) && y < corner)) {
      if (x < corner) return HitZone::ResizeTopLeft;
      if (x >= w - corner) return HitZone::ResizeTopRight;
      return HitZone::ResizeTop;
    }
  }
  if (term::caption_hit(x, y)) return HitZone::Normal;  // the buttons act on press and release
  int index = 0;
  const int zone = term::hit_tabbar(x, y, &index);
  if (zone == term::ZONE_PANEL_BLANK && !term::panelState().g_panel_dragging) return HitZone::Draggable;
  if (zone != term::ZONE_NONE) return HitZone::Normal;
  if (term::in_top_line(x, y)) return HitZone::Draggable;
  return HitZone::Normal;
}

plat::GuiPointer pointer_of(Pointer p) {
  switch (p) {
    case Pointer::Arrow: return plat::GuiPointer::Arrow;
    case Pointer::IBeam: return plat::GuiPointer::IBeam;
    case Pointer::Hand: return plat::GuiPointer::Hand;
    case Pointer::SizeAll: return plat::GuiPointer::SizeAll;
    case Pointer::SizeWE: return plat::GuiPointer::SizeWE;
    case Pointer::SizeNS: return plat::GuiPointer::SizeNS;
    case Pointer::SizeNWSE: return plat::GuiPointer::SizeNWSE;
  }
  return plat::GuiPointer::IBeam;
}

int mods_of(int gui) {
  return ((gui & plat::GUI_SHIFT) ? MOD_SHIFT : 0) | ((gui & plat::GUI_ALT) ? MOD_ALT : 0) |
         ((gui & plat::GUI_CTRL) ? MOD_CTRL : 0);
}

// The output notice: every tab of the bar drained in one pass.
void on_output() {
  if (tabReg().g_ntabs == 0) {
    update_busy();
    return;
  }
  bool changed = false;
  for (int i = 0; i < tabReg().g_ntabs; i++) {
    Tab* t = tabReg().g_tabs[i];
    uint64_t t0 = term::perfLog().g_perf_log ? term::qpc_now() : 0;
    int n = tab_drain(t);
    if (n <= 0) continue;
    // The saved screens follow what the tabs show.
    t->output_gen++;
    session_mark_dirty();
    if (term::perfLog().g_perf_log) {
      term::perfLog().g_pf.bytes += uint64_t(n);
      term::perfLog().g_pf.reads++;
      term::perfLog().g_pf.parse_ms += term::qpc_ms(t0, term::qpc_now());
    }
    bool this_changed = false;
    if (i == tabReg().g_active) {
      this_changed = true;
      if (term::perfLog().g_lat_log && term::perfLog().g_lat_key && !term::perfLog().g_lat_out)
        term::perfLog().g_lat_out = term::qpc_now();
    } else if (!t->unseen) {
      t->unseen = 1;
      this_changed = true;
    }
    if (t->term.bell) {
      t->term.bell = 0;
      if (!(tabReg().g_has_focus && i == tabReg().g_active)) {
        t->attn = 1;
        this_changed = true;
        if (!tabReg().g_has_focus && s_win) plat::guiFlash(s_win);
      }
    }
    if (t->term.label_dirty) {
      t->term.label_dirty = 0;
      this_changed = true;
    }
    changed = changed || this_changed;
  }
  if (update_busy() && !s_busy_timer) {
    s_busy_timer = true;
    set_timer(3, 70);
  }
  if (!changed) return;
  if (!s_first_output) {
    s_first_output = true;
    trace("first child output");
  }
  update_title();
  s_paint_due = true;
  // A quiet window answers the first output at once; faster output waits for the next frame.
  if (term::qpc_ms(term::presenter().g_last_paint, term::qpc_now()) > 16) paint();
}

void on_notices() {
  s_wake_pending = false;
  bool output = false;
  for (auto [kind, id] : take_notices()) {
    if (kind == NOTE_OUTPUT) {
      output = true;
    } else if (kind == NOTE_EXITED) {
      on_tab_exit(id);
      if (tabReg().g_ntabs) update_title();
      invalidate();
    }
  }
  if (output) on_output();
}

void on_timer(int id) {
  if (id == 3) {
    s_busy_timer = false;
    if (update_busy()) {
      s_busy_timer = true;
      set_timer(3, 70);
    }
    invalidate();
    return;
  }
  if (id == T_SPARE) make_spare();
  if (id == T_SESSION) {
    session_tick();
    set_timer(T_SESSION, 2000);
    return;
  }
  if (id == T_RESYNC) {
    claude_resync_start(post_resync);
    set_timer(T_RESYNC, 10000);
    return;
  }
  invalidate();
}

void on_focus(bool gained) {
  term::winState().g_focused = gained ? 1 : 0;
  tabReg().g_has_focus = gained ? 1 : 0;
  if (Tab* t = active_tab()) {
    if (gained) t->attn = 0;
    if (t->term.focus_events) tab_write(t, gained ? "\033[I" : "\033[O", 3);
  }
  invalidate();
}

void on_resize() {
  if (plat::guiMinimized(s_win)) return;
  uint64_t t0 = term::qpc_now();
  term::r_resize();
  remember_normal();
  uint64_t t1 = term::qpc_now();
  resize_all();
  uint64_t t2 = term::qpc_now();
  if (term::presenter().g_gfx_ready) paint();
  else invalidate();
  uint64_t t3 = term::qpc_now();
  save_window_size();
  if (term::perfLog().g_perf_log) {
    int w = 0, h = 0;
    term::client_size(&w, &h);
    fprintf(term::perfLog().g_perf_log,
            "resize %dx%d: buffers %.2f ms  terminal %.2f ms  frame %.2f ms  (build %.2f present %.2f)\n", w, h,
            term::qpc_ms(t0, t1), term::qpc_ms(t1, t2), term::qpc_ms(t2, t3), term::perfLog().g_pf_last_build,
            term::perfLog().g_pf_last_present);
    fflush(term::perfLog().g_perf_log);
  }
}

void on_dpi() {
  int dpi = plat::guiDpi(s_win);
  if (dpi == term::fontState().g_dpi) return;
  term::fontState().g_dpi = dpi;
  term::fontState().g_scale = scale_for(dpi);
  term::font_fit_dpi(dpi);
  term::glyph_cache_reset();
  term::term_look_sync();
  resize_all();
  invalidate();
}

void on_reload() {
  config_load();
  term::term_look_sync();
  resize_all();
  invalidate();
}

void on_key(const plat::GuiEvent& e) {
  s_key_mods = e.mods;
  if (term::perfLog().g_lat_log && !term::perfLog().g_lat_key) {
    term::lat_finish();
    term::perfLog().g_lat_key = term::qpc_now();
  }
  const bool ctrl = e.mods & plat::GUI_CTRL, alt = e.mods & plat::GUI_ALT;
  // Alt+F4 is the system's close.
  if (e.key == plat::VK_F4 && alt && !ctrl) {
    close_window();
    return;
  }
  if (e.key && handle_keydown(e.key, e.mods)) {
    plat::guiDropQueuedText();
    return;
  }
  // Ctrl with a letter or [ \ ] types its control byte (the text layer sends none).
  if (ctrl && !alt && e.key) {
    int c = ctrl_char(e.key);
    if (c >= 0) {
      plat::guiDropQueuedText();
      handle_char(uint32_t(c), 0);
    }
  }
}

void on_text(const plat::GuiEvent& e) {
  // The key's own modifiers: by the time the text is read the keys may be up again.
  const int mods = s_key_mods;
  if ((mods & plat::GUI_CTRL) && !(mods & plat::GUI_ALT)) return;
  const int alt = (mods & plat::GUI_ALT) && !(mods & plat::GUI_RALT) ? 1 : 0;
  handle_text(e.text, alt);
}

void on_mouse(const plat::GuiEvent& e) {
  using K = plat::GuiEventKind;
  const int mods = mods_of(e.mods);
  const bool embedded = term::fontState().g_embed != 0;
  if (e.kind == K::MouseDown) {
    if (embedded) plat::guiTakeFocus(s_win);
    int b = embedded ? 0 : term::caption_hit(e.x, e.y);
    if (b && e.button == plat::GUI_LEFT) {
      term::winState().g_nc_press = b;
      invalidate();
      return;
    }
    mouse_down(e.button, e.x, e.y, mods, std::max(e.clicks, 1));
    return;
  }
  if (e.kind == K::MouseUp) {
    if (term::winState().g_nc_press && e.button == plat::GUI_LEFT) {
      int pressed = term::winState().g_nc_press;
      term::winState().g_nc_press = 0;
      invalidate();
      if (term::caption_hit(e.x, e.y) == pressed) {
        if (pressed == 8) plat::guiMinimize(s_win);
        else if (pressed == 9) plat::guiToggleMaximize(s_win);
        else if (pressed == 20) close_window();
      }
      return;
    }
    mouse_up(e.button, e.x, e.y, mods);
    return;
  }
  // A move: over the caption it is the frame's; a drag under way stays the text's.
  int b = embedded ? 0 : term::caption_hit(e.x, e.y);
  int top = embedded ? 0 : term::in_top_line(e.x, e.y);
  if ((b || top) && e.held == 0) {
    if (term::winState().g_top_hover != top) {
      term::winState().g_top_hover = top;
      invalidate();
    }
    if (term::pointerState().g_mouse_y >= 0) {
      term::pointerState().g_mouse_x = term::pointerState().g_mouse_y = -1;
      invalidate();
    }
    if (term::winState().g_nc_hover != b) {
      term::winState().g_nc_hover = b;
      invalidate();
    }
    plat::guiSetPointer(b ? plat::GuiPointer::Arrow : plat::GuiPointer::SizeAll);
    return;
  }
  if (term::winState().g_nc_hover || term::winState().g_top_hover) {
    term::winState().g_nc_hover = term::winState().g_top_hover = 0;
    invalidate();
  }
  int held = ((e.held & plat::GUI_HELD_LEFT) ? HELD_LEFT : 0) | ((e.held & plat::GUI_HELD_MIDDLE) ? HELD_MIDDLE : 0) |
             ((e.held & plat::GUI_HELD_RIGHT) ? HELD_RIGHT : 0);
  mouse_move(e.x, e.y, mods, held);
  plat::guiSetPointer(pointer_of(win_pointer_cursor_at(e.x, e.y, mods)));
}

std::vector<std::string> s_drop;

void dispatch(const plat::GuiEvent& e) {
  using K = plat::GuiEventKind;
  switch (e.kind) {
    case K::Quit:
    case K::Close: close_window(); break;
    case K::Exposed:
      term::gfx_redraw_whole();
      invalidate();
      break;
    case K::Resized: on_resize(); break;
    case K::Minimized: break;
    case K::Restored: on_resize(); break;
    case K::FocusGained: on_focus(true); break;
    case K::FocusLost:
      on_focus(false);
      if (term::pointerState().g_sel_drag || term::pointerState().g_sb_drag) mouse_capture_lost();
      break;
    case K::Leave:
      mouse_left_window();
      if (term::winState().g_nc_hover || term::winState().g_nc_press || term::winState().g_top_hover) {
        term::winState().g_nc_hover = term::winState().g_nc_press = term::winState().g_top_hover = 0;
        invalidate();
      }
      break;
    case K::DisplayChanged: on_dpi(); break;
    case K::KeyDown:
      term::winState().g_chrome_input_at = input_tick();
      on_key(e);
      break;
    case K::KeyUp: break;
    case K::Text: on_text(e); break;
    case K::MouseDown:
    case K::MouseUp:
    case K::MouseMove:
      term::winState().g_chrome_input_at = input_tick();
      on_mouse(e);
      break;
    case K::Wheel:
      term::winState().g_chrome_input_at = input_tick();
      mouse_wheel(e.wheel, e.x, e.y, mods_of(e.mods));
      break;
    case K::DropBegin: s_drop.clear(); break;
    case K::DropFile: s_drop.push_back(e.text); break;
    case K::DropComplete:
      plat::guiRaise(s_win);
      paste_hdrop(s_drop);
      s_drop.clear();
      break;
    case K::Timer: on_timer(e.code); break;
    case K::User:
      if (e.code == U_NOTICE) on_notices();
      else if (e.code == U_PIPE) pipe_serve_pending(copydata);
      else if (e.code == U_OLD_GONE) {
        if (!sessState().g_session_lock.valid() && !sessState().g_session_off)
          sessState().g_session_lock = session_lock_take(sessState().g_session_id);
      } else if (e.code == U_RESYNC) {
        std::unique_ptr<std::string> out(reinterpret_cast<std::string*>(e.a));
        claude_resync_done(uint32_t(e.b), *out);
      } else if (e.code == U_SIGNAL) {
        end_session_saves();
        close_window();
      }
      break;
    case K::Reload: on_reload(); break;
    case K::Nothing: break;
  }
}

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
  if (plat::hasEnv("VEXMOOR_TERM_PERF")) term::perfLog().g_perf_log = fopen((dir + "/vexmoor-perf.txt").c_str(), mode);
  if (plat::hasEnv("VEXMOOR_TERM_LAT")) term::perfLog().g_lat_log = fopen((dir + "/vexmoor-lat.txt").c_str(), "wb");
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
    s_handed_over = true;
    return 1;
  }
  if (term::perfLog().g_perf_log) {
    fprintf(term::perfLog().g_perf_log, "reload failed: %s\n", reason.c_str());
    fflush(term::perfLog().g_perf_log);
  }
  invalidate();
  return 0;
}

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

int run_in_tab(const std::string& text) {
  Tab* t = active_tab();
  if (!t) return 0;
  if (!text.empty()) {
    std::string line = text + "\r";
    tab_write(t, line.data(), line.size());
  }
  if (s_win) plat::guiRaise(s_win);
  invalidate();
  return 1;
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
  plat::guiWindowDestroy(s_win);
  s_win = nullptr;
  plat::guiQuit();
  session_release();
}

}  // namespace

void invalidate() {
  if (s_win) s_paint_due = true;
}

void win_beep() {
  if (s_win) plat::guiBell(s_win);
}

int win_ask(const char* text) { return plat::guiAsk(s_win, term::kProductName, text) ? 1 : 0; }

void set_clipboard_utf8(const char* text, size_t len) {
  if (!s_win || !text) return;
  std::string copy(text, len);
  plat::guiSetClipboardText(s_win, copy.c_str());
}

void set_primary_utf8(const char* text, size_t len) {
  if (!s_win || !text) return;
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
  if (!t || !s_win) return;
  plat::guiSetTitle(s_win, window_title(t).c_str());
}

int tell_window() { return s_win ? plat::guiTellWindows(s_win) : 0; }

int copydata(uint32_t code, const void* data, size_t len) {
  // The whole payload (a pipe message holds at most 64 KiB): a long text or command is not
  // cut. Its own trailing zero is not part of it.
  std::string text(static_cast<const char*>(data), len);
  if (!text.empty() && text.back() == 0) text.pop_back();
  if (code == kCopyText) {
    Tab* t = input_tab();
    if (!t) return 0;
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
  // The update mark and its screens are not in this build: their commands are taken and do
  // nothing.
  if (cmd_is(text, "updateclick") || cmd_is(text, "updatedismiss") || cmd_is(text, "updateinput") ||
      cmd_is(text, "updatestate", &arg))
    return 1;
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

int window_run(const EmbedArgs& embed, int app_mode) {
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
  s_win = plat::guiWindowCreate(spec, &err);
  if (!s_win) {
    device.join();
    plat::guiErrorBox(term::kProductName, ("vexmoor: the window cannot be made: " + err).c_str());
    plat::guiQuit();
    return 1;
  }
  term::winState().g_hwnd = s_win;
  plat::guiOnDisplayLost(display_lost);
  trace("WM_CREATE");
  trace("window created");
  if (!embed.on) {
    dpi = plat::guiDpi(s_win);
    term::fontState().g_dpi = dpi;
    term::fontState().g_scale = scale_for(dpi);
    term::font_fit_dpi(dpi);
    term::term_look_sync();
    plat::guiSetHitTest(s_win, hit_test, nullptr);
    plat::guiSetMinimumSize(s_win, 300, 160);
  }
  grid_size();
  term::presenter().g_set_timer = set_timer;
  if (!embed.on) {
    sessState().g_placement_now = placement_now;
    Placement p;
    if (adopting()) p = adopt_placement();
    else if (!startState().g_start_flags.folder_given) p = session_placement();
    if (p.valid)
      plat::guiPlace(s_win, int(p.left), int(p.top), int(p.right - p.left), int(p.bottom - p.top), p.show == 3);
    plat::guiShow(s_win);
    // --no-activate (the other sessions of a start) leaves the focus where it is.
    if (!startState().g_start_flags.no_activate) plat::guiRaise(s_win);
    remember_normal();
    if (p.valid) grid_size();
  }
  trace("window shown");
  launchCfg().g_app_mode = app_mode == 2 ? 1 : app_mode == -1 ? 0 : app_mode_pick(1, nullptr, 1);

  set_notice_wake(wake_loop);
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
  update_title();

  device_wait.wait_for(std::chrono::milliseconds(5000));
  device.join();
  trace("D3D device ready");
  if (!term::gfx_init_swapchain(s_win)) {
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
    plat::guiRaise(s_win);
    const int old = adopt_parent();
    adopt_done();
    if (old > 1) watch_old_window(old);
  }
  if (serve_pipe) pipe_thread_start(wake_for_pipe);

  while (!s_closing) {
    plat::GuiEvent e;
    int wait = s_paint_due ? 0 : term::fontState().g_embed ? 50 : -1;
    if (plat::guiWaitEvent(&e, wait)) dispatch(e);
    while (!s_closing && plat::guiPollEvent(&e)) dispatch(e);
    if (s_handed_over) {
      // Nothing is saved and no tab is closed: they are the new window's. The pipe's reply
      // goes out first.
      pipe_thread_stop();
      app_tasks_stop();
      if (term::perfLog().g_perf_log) fflush(term::perfLog().g_perf_log);
      std::_Exit(0);
    }
    if (term::fontState().g_embed) {
      int m = plat::guiEmbedMessages(s_win);
      if (m == -2) close_window();
      else if (m >= 0) {
        term::embed_look(m);
        invalidate();
      }
    }
    if (cfgState().g_window_done) break;  // the last tab closed
    if (s_paint_due && !s_closing) paint();
  }

  shut_down(signals);
  return 0;
}

void win_set_pointer(Pointer p) {
  if (s_win) plat::guiSetPointer(pointer_of(p));
}

void win_take_focus() {
  if (s_win) plat::guiTakeFocus(s_win);
}

namespace {

// The window's side of its input files' requests.
class OwnLink : public WindowLink {
 public:
  void repaint() override { invalidate(); }
  void title_changed() override { update_title(); }
  void beep() override { win_beep(); }
  void set_clipboard(const char* text, size_t len) override { set_clipboard_utf8(text, len); }
  void set_primary(const char* text, size_t len) override { set_primary_utf8(text, len); }
  void take_focus() override { win_take_focus(); }
  int tell_others() override { return tell_window(); }
};
OwnLink s_own_link;
// Installed before main runs, so no thread ever sees the link change.
[[maybe_unused]] const bool s_own_link_set = (set_window_link(&s_own_link), true);

}  // namespace
