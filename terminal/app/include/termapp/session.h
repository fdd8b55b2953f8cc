// Window sessions: each window keeps a text file in the "session" folder of the config folder
// that lists its tabs (kind, folder, the agent session in it, the last command, a saved
// screen) and its placement, so that the next start brings the window back. A window holds
// its session's lock (an open-file-description lock on NAME.lock) for its whole life; a start
// without a folder takes the newest free session and starts one more process for each other
// free one. Everything here is called on the UI thread; the files of a save are written by a
// saver thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/fd.h"

struct Tab;

/// The placement a session file holds: show state (3 maximised, else 1) and the normal
/// rectangle (left, top, right, bottom).
struct Placement {
  bool valid = false;
  unsigned show = 1;
  long left = 0, top = 0, right = 0, bottom = 0;
};

/// The "session" folder of the config folder.
std::string session_folder();
/// The saved sessions' names, newest first (at most 16).
std::vector<std::string> session_list();
/// Tries NAME's lock: the held lock file, or an invalid one when another window holds it.
plat::Fd session_lock_take(const std::string& name);
/// Lets a lock go as a holder does at its end: its file is unlinked while it is still held, so
/// no lock file is left that no window holds.
void session_lock_drop(const std::string& name, plat::Fd& lock);
/// Takes the session for this window at start-up: NAME (empty: the newest free one). False
/// when the named session does not exist or is held by another window.
bool session_take(const std::string& name);
/// Unlinks and drops the lock (the process ends).
void session_release();

/// Gathers this window's session as it is now and hands it to the saver, which writes it
/// after any earlier save; 0 when the session's lock cannot be had, else 1. A file the saver
/// cannot write makes the next `session_tick` save everything again.
int session_save();
/// Waits until the saver has written every save handed to it (before the window ends).
void session_save_wait();
/// Timer 10, every 2 s: saves when something changed.
void session_tick();
/// Something a saved tab carries changed.
void session_mark_dirty();
/// Re-creates the tabs of this window's session; how many.
int session_restore();
/// The placement line of this window's session file.
Placement session_placement();
/// Starts one process for each other free saved session (at most 8).
void session_open_others(bool no_activate);
/// This instance's session: its name, lock and placement hook.
/// The window's pane grid, keep-awake and music as a session's ui line holds them, between
/// reading the line and applying it (the track stays for a music pane to resume).
struct UiSaved {
  bool valid = false;
  int grid = 0, caf = 0, music = 0, visible = 0, playing = 0;
  double position = 0;  ///< seconds into the track
  std::string audio;    ///< the track's name, empty when none
};

struct SessionState {
  UiSaved g_ui_saved{};
  std::string g_session_id{};  ///< the session's name; empty until one is taken or made
  plat::Fd g_session_lock{};   ///< the held lock file, or none
  int g_session_off = 0;       ///< sessions are off (an embedded pane, --no-activate)
  /// Where the window's placement comes from when it is saved (set by the window).
  Placement (*g_placement_now)() = nullptr;
};
inline SessionState& sessState() {
  static SessionState s;
  return s;
}

/// The ui line's value for the window as it is: "grid=%d caf=%d music=%d visible=%d playing=%d
/// position=%.0f audio=%s".
std::string ui_line();
/// Reads a ui line's value into the pending state; valid only when its six numbers are there.
void ui_restore(std::string_view text);
/// Applies the pending state: the pane grid, keep-awake (when the system grants it), music.
void ui_apply();

/// Re-creates one saved tab record and appends it; null when nothing was made.
Tab* session_add_tab(const char* kind, const char* dir, const char* claude, const char* claude_args, int claude_trust,
                     const char* cmd, const char* text, int view, const char* tag, const char* tag_cmd);
/// A restored tab's agent session, before its shell reports it.
void session_preset(Tab* t, const char* claude, const char* args, int trust);

/// One tab named NAME running COMMAND: 1 when such a tab exists here or in another window's
/// session (a free session counts only when `from_pipe` is 0), or was opened; else 0.
int ensure_tab(const char* name, const char* command, int from_pipe);

/// The Claude Code flags that may be given again without trusted arguments.
std::string session_args_filter(const char* args);
/// The command that resumes a tab's Claude session; empty without a valid id.
std::string session_resume_cmd(const char* id, const char* args, int trusted);
/// Whether every character of saved arguments is one a restore may pass on.
bool claude_args_ok(const char* args);

/// The resync signature: the sum over the tabs of (id change count + tab id × 7919).
uint32_t claude_resync_signature();
/// Timer 11, every 10 s: when a running shell tab shows a Claude id and no worker runs, asks
/// the shell script which conversation each running Claude shows, on a worker thread that
/// hands the output to `post` (the window's queue; false when it could not take it).
void claude_resync_start(bool (*post)(uint32_t signature, std::string* output));
/// The worker's answer on the UI thread: dropped when the tabs changed meanwhile.
void claude_resync_done(uint32_t signature, const std::string& output);
/// Moves each tab whose Claude switched conversations to the one on screen, by the lines
/// "STARTED-WITH ON-SCREEN" of `output`; how many tabs changed.
int claude_resync(Tab** tabs, int count, const std::string& output);
