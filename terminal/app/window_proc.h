// The window procedure's own state and the helpers its files share: window.cpp makes the
// window, runs its loop and ends it; window_events.cpp answers the loop's events;
// window_commands.cpp answers what other instances and the command pipe send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platgui/events.h"
#include "platgui/window.h"
#include "termapp/browser_tabs.h"
#include "termapp/mouse.h"
#include "termapp/media_panes.h"
#include "termapp/update.h"

namespace winproc {

// User events of the loop.
enum : int {
  U_NOTICE = 1,
  U_SIGNAL = 2,
  U_PIPE = 3,
  U_RESYNC = 4,
  U_OLD_GONE = 5,
  U_BROWSER = 6,
  U_MUSIC = 7,
  U_CAMERA = 8
};

// Window timers (one-shot, re-armed when they fire; the media timer re-arms itself as long
// as the media panes want it).
enum : int { T_SPARE = 2, T_BUSY = 3, T_MEDIA = 9, T_SESSION = 10, T_RESYNC = 11, T_UPDATE = 12, T_BROWSER = 13 };

/// What the window procedure keeps while the window lives.
struct WindowProc {
  plat::GuiWindow* win = nullptr;
  bool paint_due = false;
  bool closing = false;
  bool first_output = false;
  bool busy_timer = false;
  bool handed_over = false;  ///< the tabs live in a new process now: end at once
  int key_mods = 0;          ///< the modifiers of the last key press, for the text it makes
  std::atomic<bool> wake_pending{false};
  std::atomic<bool> camera_wake{false};  ///< a camera wake-up waits in the queue
  TermUpdate* update = nullptr;          ///< the program's updates (none in tests)
  bool painted = false;                  ///< the first frame was presented
  BrowserTabs* browser = nullptr;        ///< the window's browser tabs (while the loop runs)
  uint64_t wheel_at = 0;                 ///< the first wheel notch not yet in a frame (the trace's figure)
  std::unique_ptr<MediaPanes> media;
};
inline WindowProc& proc() {
  static WindowProc s;
  return s;
}

/// Hands a resync's output to the loop; false when the queue took nothing.
bool post_resync(uint32_t signature, std::string* output);
/// Keeps the window's normal rectangle while it is neither maximised nor minimised.
void remember_normal();
/// Counts the window's cells again and fits every tab to them.
void resize_all();
/// Draws and presents a frame now.
void paint();
/// Keeps the window's size for config.ini.
void save_window_size();
/// What the end of the desktop session saves.
void end_session_saves();
/// Saves what a close saves and lets the loop end.
void close_window();
/// Arms one of the window's one-shot timers.
void set_timer(int id, int ms);
/// The tick of an input, never 0 (which stands for "no input yet").
uint32_t input_tick();
/// The pixel scale for a DPI.
int scale_for(int dpi);
/// The caption: the pointer's zone for the system's move and resize.
plat::HitZone hit_test(int x, int y, void*);
/// The system pointer of a pointer shape.
plat::GuiPointer pointer_of(Pointer p);
/// Takes every notice of the tabs' threads.
void on_notices();
/// Answers one event of the loop.
void dispatch(const plat::GuiEvent& e);
/// After a hand-over: the session lock follows as soon as the old process is gone.
void watch_old_window(int pid);

}  // namespace winproc
