// The window loop's events: the caption's hit test, tab output and exits, timers, focus, size
// and DPI, settings reloads, keys, text and the mouse's routing between the chrome and the text.

#include "termapp/window.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "render/caption.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/quads.h"
#include "render/settings.h"
#include "render/winstate.h"
#include "termapp/config.h"
#include "termapp/keys.h"
#include "termapp/pipe.h"
#include "termapp/session.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "window_proc.h"

namespace winproc {

namespace {

// The media panes float over the text: they take the pointer's events over them first, and a
// press that began on one keeps the pointer until the release.
template <class View>
bool pane_mouse(View& v, const panes::MediaKind& kind, int inside, const plat::GuiEvent& e) {
  using K = plat::GuiEventKind;
  using M = panes::MusicMouse;
  // True means the pane used the event up, and on_mouse and the wheel case then stop before the
  // text sees it.
  bool took = false;
  if (e.kind == K::Wheel) {
    took = v.mouse(M::wheel, e.x, e.y, e.wheel);
  } else if (e.kind == K::MouseDown) {
    if (!v.hit(e.x, e.y)) return false;
    if (e.button != plat::GUI_LEFT) return true;  // right and middle presses are not the text's
    // The pane now owns the pointer, so a selection or scroll-bar drag still marked as running in
    // the text ends here.
    term::pointerState().g_sel_drag = term::pointerState().g_sb_drag = 0;
    took = v.mouse(M::press, e.x, e.y);
  } else if (e.kind == K::MouseUp) {
    // Mirrors the press: a right or middle release is swallowed only over the pane, and elsewhere
    // it goes on to the text.
    if (e.button != plat::GUI_LEFT) return v.hit(e.x, e.y) != 0;
    took = v.mouse(M::release, e.x, e.y);
  } else if (e.kind == K::MouseMove) {
    // A drag depends on pressed() and not on hit(), so it goes on when the pointer runs ahead of
    // the pane. Plain moves are always passed on, even off the pane, but count as taken only over
    // it.
    if ((e.held & plat::GUI_HELD_LEFT) && v.pressed()) took = v.mouse(M::drag, e.x, e.y);
    else if (v.mouse(M::move, e.x, e.y), v.hit(e.x, e.y)) took = true;
    // Region 0 leaves the pointer shape alone. The caller gives the value that means the pane's
    // inside, 1 for music and 10 for the camera, since the two views number their regions
    // differently.
    const int r = v.pointer_region(e.x, e.y);
    if (took && r) {
      plat::guiSetPointer(r == kind.resize_region ? plat::GuiPointer::SizeNWSE
                          : r == kind.move_region ? plat::GuiPointer::SizeAll
                          : r == inside           ? plat::GuiPointer::Arrow
                                                  : plat::GuiPointer::Hand);
    }
  }
  return took;
}

bool media_mouse(const plat::GuiEvent& e) {
  MediaPanes* m = proc().media.get();
  if (!m) return false;
  // The order decides where the panes overlap: once the music pane takes an event, the || keeps it
  // from the camera pane.
  const bool took =
      pane_mouse(m->music().view(), panes::kMusicPane, 1, e) || pane_mouse(m->camera_view(), panes::kCameraPane, 10, e);
  if (took) {
    m->music().changed();
    m->timer_rule();
    invalidate();
  }
  return took;
}

// Only Shift, Alt and Ctrl cross over. Other bits, GUI_RALT among them, are lost here, which is
// why on_text reads the raw mask kept in key_mods.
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
    // A tab that gave no bytes is skipped whole, so its bell and label flags are looked at only
    // after new output.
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
    // Tells whether this tab's output alters anything on show. A background tab that prints ten
    // chunks asks for a frame on the first, when unseen goes to 1, and not for the other nine
    // unless a bell or a new label comes with them.
    bool this_changed = false;
    if (i == tabReg().g_active) {
      this_changed = true;
      // Only the first output after the key is stamped; later chunks must not move the end of the
      // measured delay.
      if (term::perfLog().g_lat_log && term::perfLog().g_lat_key && !term::perfLog().g_lat_out)
        term::perfLog().g_lat_out = term::qpc_now();
    } else if (!t->unseen) {
      t->unseen = 1;
      this_changed = true;
    }
    // The bell is used up even when nobody needs telling. The tab is marked unless it is the
    // active one in a focused window, and the window flashes only when it lacks the focus.
    if (t->term.bell) {
      t->term.bell = 0;
      if (!(tabReg().g_has_focus && i == tabReg().g_active)) {
        t->attn = 1;
        this_changed = true;
        if (!tabReg().g_has_focus && proc().win) plat::guiFlash(proc().win);
      }
    }
    if (t->term.label_dirty) {
      t->term.label_dirty = 0;
      this_changed = true;
    }
    changed = changed || this_changed;
  }
  // busy_timer is true while timer 3 is pending. It is shared with on_timer and busy_changed, so
  // the 70 ms beat is never started twice.
  if (update_busy() && !proc().busy_timer) {
    proc().busy_timer = true;
    set_timer(3, 70);
  }
  if (!changed) return;
  if (!proc().first_output) {
    proc().first_output = true;
    trace("first child output");
  }
  update_title();
  // Set before the paint below is decided: output 5 ms after the last paint leaves only this mark
  // for a later frame, while output 20 ms after it is painted in this call.
  proc().paint_due = true;
  // A quiet window answers the first output at once; faster output waits for the next frame.
  if (term::qpc_ms(term::presenter().g_last_paint, term::qpc_now()) > 16) paint();
}

void on_timer(int id) {
  // The flag drops first and comes back only if something is still busy. The frame is asked for
  // either way, so the last tick draws the idle state.
  if (id == 3) {
    proc().busy_timer = false;
    if (update_busy()) {
      proc().busy_timer = true;
      set_timer(3, 70);
    }
    invalidate();
    return;
  }
  if (id == T_BROWSER) {
    if (proc().browser) proc().browser->pump();
    invalidate();
    return;
  }
  if (id == T_UPDATE) {
    if (proc().update) update_tick(*proc().update);
    // Set again on every pass, even with no update object, so the one-second beat does not stop.
    set_timer(T_UPDATE, 1000);
    return;
  }
  if (id == T_MEDIA) {
    // Four ticks a second; a frame only when what the panes show changed.
    if (proc().media && proc().media->tick()) invalidate();
    return;
  }
  // No return here: after make_spare control runs on to the plain invalidate at the end, which
  // also serves ids not named in this function.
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
  // The renderer and the tab registry each keep their own focus flag; both must change together,
  // as on_output judges bells by the second one.
  term::winState().g_focused = gained ? 1 : 0;
  tabReg().g_has_focus = gained ? 1 : 0;
  if (Tab* t = active_tab()) {
    // Gaining the focus shows the active tab to the user, so its attention mark is settled. Marks
    // on the other tabs stay.
    if (gained) t->attn = 0;
    if (t->term.focus_events) tab_write(t, gained ? "\033[I" : "\033[O", 3);
  }
  invalidate();
}

void on_resize() {
  // A minimized window keeps its buffers, tab sizes and saved size; the Restored event comes back
  // through here.
  if (plat::guiMinimized(proc().win)) return;
  uint64_t t0 = term::qpc_now();
  // The order matters: the render buffers take the new size first, then the tabs, and only then is
  // a frame drawn from both.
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
  int dpi = plat::guiDpi(proc().win);
  // A display change may leave the DPI as it was; the return saves throwing away the glyph cache
  // for nothing.
  if (dpi == term::fontState().g_dpi) return;
  // DPI and scale are stored before the fonts are fitted. The glyphs drawn for the old size go
  // next, and the tabs are resized last, when the new look is in place.
  term::fontState().g_dpi = dpi;
  term::fontState().g_scale = scale_for(dpi);
  term::font_fit_dpi(dpi);
  term::glyph_cache_reset();
  term::term_look_sync();
  resize_all();
  invalidate();
}

void on_reload() {
  // The look and the tab sizes are worked out again from the settings, so loading comes first.
  config_load();
  term::term_look_sync();
  resize_all();
  invalidate();
}

void on_key(const plat::GuiEvent& e) {
  // Stored before any return, so the text event that follows finds the modifiers whichever branch
  // took the key.
  proc().key_mods = e.mods;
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
  // The text a key makes still comes: a browser tab takes it apart from the key.
  if (e.key && proc().browser && proc().browser->key(e.key, e.mods)) {
    invalidate();
    return;
  }
  // A key used as a shortcut may already have its character queued as text; without the drop that
  // character would be typed into the tab as well.
  if (e.key && handle_keydown(e.key, e.mods)) {
    plat::guiDropQueuedText();
    return;
  }
  // Ctrl with a letter or [ \ ] types its control byte (the text layer sends none).
  if (ctrl && !alt && e.key) {
    // Ctrl with C, for one, is byte 3. Zero is a valid control byte too, so only a negative result
    // means the key has none.
    int c = ctrl_char(e.key);
    if (c >= 0) {
      plat::guiDropQueuedText();
      handle_char(uint32_t(c), 0);
    }
  }
}

void on_text(const plat::GuiEvent& e) {
  // The key's own modifiers: by the time the text is read the keys may be up again.
  const int mods = proc().key_mods;
  // Ctrl alone was dealt with in on_key, and its text would type a second time. Ctrl with Alt
  // passes, since some layouts report AltGr that way.
  if ((mods & plat::GUI_CTRL) && !(mods & plat::GUI_ALT)) return;
  // Left Alt with x gives 1. With right Alt held it is 0, so a character made with AltGr, such as
  // @ on a German layout, arrives plain.
  const int alt = (mods & plat::GUI_ALT) && !(mods & plat::GUI_RALT) ? 1 : 0;
  if (proc().browser && proc().browser->text(e.text, alt != 0)) return;
  handle_text(e.text, alt);
}

void on_mouse(const plat::GuiEvent& e) {
  using K = plat::GuiEventKind;
  if (media_mouse(e)) return;
  const int mods = mods_of(e.mods);
  const bool embedded = term::fontState().g_embed != 0;
  if (e.kind == K::MouseDown) {
    if (embedded) plat::guiTakeFocus(proc().win);
    if (proc().update && e.button == plat::GUI_LEFT) {
      if (int half = update_mark_hit(*proc().update, e.x, e.y)) {
        if (half == 1) update_mark_click(*proc().update);
        else update_mark_dismiss(*proc().update);
        return;
      }
    }
    int b = embedded ? 0 : term::caption_hit(e.x, e.y);
    if (b && e.button == plat::GUI_LEFT) {
      // The press is only remembered; the button acts on release.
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
      // Cleared before the test below, so a release away from the button cancels the press and
      // leaves nothing behind for the next one.
      term::winState().g_nc_press = 0;
      invalidate();
      if (term::caption_hit(e.x, e.y) == pressed) {
        if (pressed == 8) plat::guiMinimize(proc().win);
        else if (pressed == 9) plat::guiToggleMaximize(proc().win);
        else if (pressed == 20) close_window();
      }
      return;
    }
    mouse_up(e.button, e.x, e.y, mods);
    return;
  }
  // A move: over the caption it is the frame's; a drag under way stays the text's.
  int b = embedded ? 0 : term::caption_hit(e.x, e.y);
  // The browser's address bar lies over the caption band: there the pointer is the page's.
  int top = embedded || (proc().browser && proc().browser->nav_at(e.x, e.y)) ? 0 : term::in_top_line(e.x, e.y);
  if ((b || top) && e.held == 0) {
    if (term::winState().g_top_hover != top) {
      term::winState().g_top_hover = top;
      invalidate();
    }
    if (term::pointerState().g_mouse_y >= 0) {
      // -1 marks the pointer as away from the text and the panel. The test on g_mouse_y keeps
      // further moves along the caption from asking for a frame each time.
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
  int shape = 0;
  // The page chooses the shape only with no panel drag and no hovered chrome; when pointer()
  // declines, the window's own choice stands.
  if (proc().browser && !term::panelState().g_panel_dragging && !term::chrome_hovered() &&
      proc().browser->pointer(e.x, e.y, shape))
    plat::guiSetPointer(pointer_of(Pointer(shape)));
  else plat::guiSetPointer(pointer_of(win_pointer_cursor_at(e.x, e.y, mods)));
}

// Paths of the drop under way, gathered one DropFile at a time and pasted together on
// DropComplete.
std::vector<std::string> s_drop;

}  // namespace

// The caption: the pointer's zone for the system's move and resize.
plat::HitZone hit_test(int x, int y, void*) {
  using plat::HitZone;
  if (term::fontState().g_embed || !proc().win) return HitZone::Normal;
  // While the panel is dragged the whole window is the drag's.
  if (term::panelState().g_panel_dragging) return HitZone::Normal;
  int w = 0, h = 0;
  term::client_size(&w, &h);
  // At scale 1 the edge is 5 pixels and the corner 16; at scale 2 they are 10 and 32.
  const int s = term::fontState().g_scale, edge = 5 * s, corner = 16 * s;
  const bool maxed = plat::guiMaximized(proc().win);
  if (!maxed) {
    // No system border: the left, right and bottom edges resize too.
    const bool left = x < edge, right = x >= w - edge, bottom = y >= h - edge;
    // Corners reach up the sides. In an 800 by 600 window at scale 1, the point 3,590 is above the
    // bottom edge (595) but past 584, so it resizes bottom left; 3,300 falls through to the plain
    // left edge.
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
  // The media panes take their own presses: their titles move them, never the window.
  if (proc().media && (proc().media->music().view().hit(x, y) || proc().media->camera_view().hit(x, y)))
    return HitZone::Normal;
  // The update mark is clicked, never a place to drag the window by.
  if (proc().update && update_mark_hit(*proc().update, x, y)) return HitZone::Normal;
  int index = 0;
  const int zone = term::hit_tabbar(x, y, &index);
  if (zone == term::ZONE_PANEL_BLANK && !term::panelState().g_panel_dragging) return HitZone::Draggable;
  if (zone != term::ZONE_NONE) return HitZone::Normal;
  // Must come before the top-line test: the address bar lies over that band, and a press on it
  // would drag the window.
  if (proc().browser && proc().browser->nav_at(x, y)) return HitZone::Normal;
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
  // Reached by a value outside the enum, which can happen because on_mouse casts a plain int from
  // the browser.
  return plat::GuiPointer::IBeam;
}

void on_notices() {
  // Cleared before the notices are taken, so one that arrives during the loop can ask for a
  // wake-up of its own.
  proc().wake_pending = false;
  // Any number of output notices become one on_output call, as that drains every tab anyway. Exits
  // are handled at once, by id.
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
      // The release may go to another window, so a drag must not wait for it.
      if (term::pointerState().g_sel_drag || term::pointerState().g_sb_drag) mouse_capture_lost();
      break;
    case K::Leave:
      mouse_left_window();
      if (term::winState().g_nc_hover || term::winState().g_nc_press || term::winState().g_top_hover) {
        // The remembered press goes too: a button pressed before the pointer left does not act on
        // a later release.
        term::winState().g_nc_hover = term::winState().g_nc_press = term::winState().g_top_hover = 0;
        invalidate();
      }
      break;
    case K::DisplayChanged: on_dpi(); break;
    case K::KeyDown:
      if (proc().update) update_input(*proc().update);
      term::winState().g_chrome_input_at = input_tick();
      on_key(e);
      break;
    case K::KeyUp:
      if (proc().browser) proc().browser->key_up(e.key);
      break;
    case K::Text:
      if (proc().update) update_input(*proc().update);
      on_text(e);
      break;
    case K::MouseDown:
    case K::MouseUp:
    case K::MouseMove:
      if (proc().update) update_input(*proc().update);
      term::winState().g_chrome_input_at = input_tick();
      on_mouse(e);
      break;
    case K::Wheel:
      // Keeps the time of the first wheel event until it is reset elsewhere, so a burst counts
      // from its start.
      if (!proc().wheel_at) proc().wheel_at = term::qpc_now();
      if (proc().update) update_input(*proc().update);
      term::winState().g_chrome_input_at = input_tick();
      if (media_mouse(e)) break;
      mouse_wheel(e.wheel, e.x, e.y, mods_of(e.mods));
      break;
    case K::DropBegin: s_drop.clear(); break;
    case K::DropFile: s_drop.push_back(e.text); break;
    case K::DropComplete:
      plat::guiRaise(proc().win);
      paste_hdrop(s_drop);
      s_drop.clear();
      break;
    case K::Timer: on_timer(e.code); break;
    case K::User:
      if (e.code == U_NOTICE) on_notices();
      else if (e.code == U_MUSIC) {
        if (proc().media) proc().media->music().take_answers();
        invalidate();
      } else if (e.code == U_CAMERA) {
        proc().camera_wake = false;
        if (proc().media) proc().media->camera_changed();
        invalidate();
      } else if (e.code == U_PIPE) pipe_serve_pending(copydata);
      else if (e.code == U_BROWSER && proc().browser) proc().browser->pump();
      else if (e.code == U_OLD_GONE) {
        // Sent by watch_old_window. The lock is taken only if this process does not hold it yet
        // and sessions are on.
        if (!sessState().g_session_lock.valid() && !sessState().g_session_off)
          sessState().g_session_lock = session_lock_take(sessState().g_session_id);
      } else if (e.code == U_RESYNC) {
        // The event carries a heap string in e.a, and this takes ownership and frees it. The
        // pointer must be non-null, come from new and be delivered once.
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

}  // namespace winproc

void busy_changed() {
  // update_busy runs first in every case; the timer is armed only if none is pending and the
  // window exists.
  if (update_busy() && !winproc::proc().busy_timer && winproc::proc().win) {
    winproc::proc().busy_timer = true;
    winproc::set_timer(3, 70);
  }
}
