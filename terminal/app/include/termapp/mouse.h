// The window's mouse: routing between the chrome and the text, reports to programs, selection
// and copy, scrolling, prompt marks, attention, links under the pointer and the pointer shape.
// Everything runs on the UI thread; positions are client pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Tab;
struct Term;
struct Cell;

/// Buttons of the handlers and of `mouse_report` (3 none, 64/65 wheel up/down).
enum : int { MB_LEFT = 0, MB_MIDDLE = 1, MB_RIGHT = 2, MB_NONE = 3, MB_WHEEL_UP = 64, MB_WHEEL_DOWN = 65 };
/// Modifier bits of the handlers and reports.
enum : int { MOD_SHIFT = 1, MOD_ALT = 2, MOD_CTRL = 4 };
/// Held-button bits of `mouse_move`.
enum : int { HELD_LEFT = 1, HELD_MIDDLE = 2, HELD_RIGHT = 4 };

/// A button press; `clicks` 2 for a double click.
void mouse_down(int button, int x, int y, int mods, int clicks);
void mouse_up(int button, int x, int y, int mods);
void mouse_move(int x, int y, int mods, int held);
/// A wheel turn; `delta` is signed, 120 per notch (positive away from the user).
void mouse_wheel(int delta, int x, int y, int mods);
/// Another window took the mouse: every drag ends without a report.
void mouse_capture_lost();
/// The pointer left the client area.
void mouse_left_window();

/// The tab the mouse and scroll helpers act on: the wheel's pane, else the active tab.
Tab* pointer_tab();
int term_ox();
int term_oy();
/// The cell of the chosen tab under a client pixel.
void mouse_cell(int x, int y, int* col, int* row);
/// 0 when the program does not want the event, 1 when it was reported or suppressed.
int mouse_report(int button, int press, int motion, int x, int y, int mods);
/// The cells of view row `row` of a terminal: a history line (its own length) or a screen row
/// (`cols` cells); `line` receives its absolute number. Null when the row shows nothing.
const Cell* view_line(const Term* t, int row, int* len, int64_t* line);
/// Selects the word under a view cell of the active tab; a blank or a delimiter selects nothing.
void select_word(int col, int row);
/// The text `sel_copy` puts on the clipboard (malloc'ed, not NUL-terminated); null with *len 0
/// without an active tab or a shown selection.
char* sel_copy_text(size_t* len);
/// Copies the shown selection to the clipboard; the selection stays as it is.
void sel_copy();
void scrollbar_set(int y);
void jump_to_attention();

/// Where the side panel shows its Chats list: the header row and how many chat rows follow it.
/// The panel keeps it; a header row below 0 means no list is shown.
struct ChatsLayout {
  int header_row = -1;
  int shown = 0;
};
/// The tab under the pointer and the chat list's layout.
struct MouseState {
  /// While set, the mouse and scroll helpers act on this tab instead of the active one (the wheel
  /// over a pane of the pane grid, for the length of one re-sent wheel message).
  Tab* g_pointer_tab = nullptr;
  ChatsLayout g_chats_layout{};
};
inline MouseState& mouseState() {
  static MouseState s;
  return s;
}
/// Zones of the Chats list: 37 a chat's row, 38 new chat, 39 more chats, 17 the header's rest.
enum : int { ZONE_CHATS_NOTHING = 17, ZONE_CHAT_ROW = 37, ZONE_CHAT_NEW = 38, ZONE_CHATS_MORE = 39 };
/// The Chats zone of a panel cell (0 when none); `index` receives a chat row's list index.
int app_chat_hit(int row, int col, int* index);
/// 1 when the zone was a Chats zone and was handled (a chat tab shown or opened, the list paged).
int app_chat_click(int zone, int index);

/// Pointer shapes the window sets.
enum class Pointer { Arrow, IBeam, Hand, SizeAll, SizeWE, SizeNS, SizeNWSE };
Pointer win_pointer_cursor_at(int x, int y, int mods);
/// Shows a pointer shape now (nothing without a window).
void win_set_pointer(Pointer p);

/// Links under the pointer: 1 and the link (2048 bytes) when the view cell holds one.
int link_at(int col, int row, char* out);
int url_in_word(const char* word, int off, char* out, size_t size);
/// 0 refuse, 1 open at once, 2 a risky file, 3 ask first.
int link_action(const char* link);
void open_url(const char* link);
/// Opens a folder (an absolute path) with the desktop's opener, as its one argument.
void open_folder(const std::string& path);
