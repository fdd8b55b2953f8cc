// The terminal window's services to the rest of the program: repaint, beeps, the question box,
// the clipboard and paste, the title, the data other instances hand over, and the window
// itself (`window_run`: creating it, its first tabs and its event loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Tab;

/// Asks for a repaint of the whole window (nothing without a window).
void invalidate();
/// The warning beep (a refused link, no free view slot).
void win_beep();
/// Takes the keyboard focus for the window (nothing without a window).
void win_take_focus();
/// Asks OK/Cancel in a box titled "Vexmoor" with a question icon; 1 for OK, 0 otherwise
/// (also without a display).
int win_ask(const char* text);
/// Puts UTF-8 text on the clipboard (OSC 52 writes and copies).
void set_clipboard_utf8(const char* text, size_t len);
/// Puts UTF-8 text in the PRIMARY selection (a mouse selection).
void set_primary_utf8(const char* text, size_t len);

/// The embedded-pane arguments of "--embed PARENT ID KIND [SID]".
struct EmbedArgs {
  bool on = false;
  unsigned long parent = 0;  ///< the X window of the app's socket
  int id = 0;
  std::string kind, sid;
};

/// What start-up decided for the window beyond its arguments.
struct StartFlags {
  bool folder_given = false;            ///< a folder came from the command line (no session restore)
  bool named_session = false;           ///< --session NAME
  bool no_activate = false;             ///< --no-activate (also passed to the other sessions)
  std::string ensure_name, ensure_cmd;  ///< --ensure-tab NAME -- COMMAND
};
/// The flags the window was started with.
struct StartState {
  StartFlags g_start_flags{};
};
inline StartState& startState() {
  static StartState s;
  return s;
}

struct TermUpdate;
/// Creates the window, opens the first tabs and runs the event loop until the window closes;
/// `update` (may be null) is the program's update settings, which the window's tick and mark use;
/// the process's exit code.
int window_run(const EmbedArgs& embed, int app_mode, TermUpdate* update);

/// Sets the window's title from the active tab: "LABEL — vexmoor".
void update_title();
/// The title `update_title` gives for a tab.
std::string window_title(const Tab* t);
/// Tells the user's other terminal windows to read "config.ini" again; how many were told.
int tell_window();

/// Data another instance hands over: 0x54510001 text to type, 0x54510002 a command-pipe line,
/// 0x54510003 a frame-capture path. The reply: 1 when it was handled, 0 otherwise (a command's
/// own result).
inline constexpr uint32_t kCopyText = 0x54510001, kCopyCommand = 0x54510002, kCopySnap = 0x54510003;
int copydata(uint32_t code, const void* data, size_t len);
/// One command-pipe line (code 0x54510002): its reply.
int window_command(const std::string& text);
