// The terminal's screen engine: one `Term` is the state of one terminal (two screens of cells,
// a 20000-line history ring, cursor, pen, modes, parser state, shell-integration state and
// kitty images). Program output goes in through `vt_feed`; answers come out through the
// reply sink the owner sets. Every function runs on the thread that owns the `Term`.
//
// The renderer reads `Cell` rows (`grid[alt][row]`), the history (`term_hist_line`), the
// cursor fields, the modes and the graphics placements directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "term/gfx.h"

// ---------------------------------------------------------------------------------------------
// Cells and colours

/// Colour words: 0 is the look's default colour, TERM_PALETTE + n palette entry n (0..255),
/// TERM_RGB + 0xRRGGBB a direct colour.
inline constexpr uint32_t TERM_PALETTE = 0x01000000;
inline constexpr uint32_t TERM_RGB = 0x02000000;

/// `Cell::attr` bits.
enum : uint8_t {
  ATTR_BOLD = 0x01,
  ATTR_DIM = 0x02,
  ATTR_ITALIC = 0x04,
  ATTR_UNDERLINE = 0x08,
  ATTR_BLINK = 0x10,
  ATTR_INVERSE = 0x20,
  ATTR_HIDDEN = 0x40,
  ATTR_STRIKE = 0x80,
};

/// `Cell::wide` marks.
enum : uint8_t {
  WIDE_LEFT = 1,   ///< left half of a 2-column character
  WIDE_RIGHT = 2,  ///< right half (its `cp` is 0)
  WIDE_FILL = 4,   ///< last cell of a row that a wide character did not fit into
};

/// One character cell.
struct Cell {
  uint32_t cp;    ///< code point; 32 for a blank, 0 in the right half of a wide character
  uint32_t fg;    ///< foreground colour word
  uint32_t bg;    ///< background colour word
  uint8_t attr;   ///< ATTR_* bits
  uint8_t wide;   ///< WIDE_* mark or 0
  uint16_t link;  ///< 0 for none, else 1 + slot in `Term::links`
};

/// A cell whose `cp` is TERM_CLUSTER or above holds a character with combining marks:
/// `term_cell_cps` gives its code points. Such a character has at most TERM_CLUSTER_MAX code
/// points (its base and the marks that followed it); further marks are dropped.
inline constexpr uint32_t TERM_CLUSTER = 0x110000;
inline constexpr int TERM_CLUSTER_MAX = 8;
struct TermClusters;

/// One line of history. `wrap` is 0 when the line ends here, else the cell count of the
/// soft-wrapped row it was (the line continues in the next history line).
struct HistLine {
  Cell* cells;
  int32_t len;
  int32_t wrap;
  int32_t cap;
};

/// The cursor as DECSC / mode 1048 / 1049 saved it (one per screen).
struct SavedCursor {
  int32_t x, y, wrap_next, g0_line, g1_line, shift_g1, origin;
  Cell pen;
};

/// One row of the window's Chats table (OSC 7710 "sessions=").
struct ChatRow {
  char id[32];
  char state[16];
  char title[120];
  int32_t number;
  int64_t time;
};

inline constexpr int TERM_HIST = 20000;  ///< history ring size in lines
inline constexpr int TERM_LINKS = 4096;  ///< OSC 8 link targets kept
inline constexpr int TERM_MARKS = 512;   ///< prompt marks kept
inline constexpr int TERM_PARAMS = 32;   ///< CSI parameters kept

/// Receives bytes the terminal sends out (answers to the program, clipboard writes).
using TermSink = void (*)(void* ctx, const char* data, size_t len);

// ---------------------------------------------------------------------------------------------
// The terminal

struct Term {
  // Geometry, screens and cursor.
  int32_t cols, rows;
  Cell** grid[2];       ///< [0] main, [1] alternate: `rows` rows of `cols` cells each
  uint8_t* wrapped[2];  ///< per row: 1 when the row continues on the next (soft wrap)
  uint16_t* used[2];    ///< per row: cells at or beyond it are default blanks
  int32_t alt;          ///< 1 while the alternate screen is active
  int32_t cx, cy;
  int32_t wrap_next;  ///< pending wrap after printing in the last column
  Cell pen;
  SavedCursor saved[2];
  int32_t top, bottom;  ///< scroll region, inclusive
  int32_t g0_line, g1_line, shift_g1;
  uint32_t last_cp;   ///< for REP; 0 after controls and other sequences
  uint8_t* tabstops;  ///< `cols` bytes, 1 at a stop
  char** links;       ///< TERM_LINKS owned NUL-terminated targets (null when unset)
  int32_t link_next;

  // Modes.
  int32_t lnm, autowrap, origin, insert, cursor_on, app_cursor, bracketed;
  int32_t mouse;  ///< 0, or the tracking mode last set (9, 1000, 1002, 1003)
  int32_t mouse_sgr, focus_events, sync, theme_notify;
  uint32_t sync_tick;    ///< tick (ms) when `sync` was last set from 0
  int32_t cursor_shape;  ///< 0 block, 1 underline, 2 bar

  // Parser state (between feeds).
  int32_t state;
  int32_t esc_inter;
  int32_t params[TERM_PARAMS];
  int32_t nparams;
  int32_t priv, inter;
  uint32_t sub_mask;
  int32_t csi_bad;
  int32_t u8_left;
  uint32_t u8_cp, u8_min;
  char* osc;
  uint32_t osc_len, osc_cap;
  int32_t osc_over;

  // History.
  HistLine* hist;  ///< TERM_HIST slots, allocated with the first line (null before)
  int32_t hist_count, hist_start;
  int32_t hist_hw;    ///< slots below it may hold cells (bounds the frees)
  int64_t base_line;  ///< absolute line number of screen row 0
  int32_t view;       ///< lines scrolled back; 0 shows the live screen
  int32_t reflow_width, reflow_pending;

  // Window-facing state. Texts are UTF-8; the title holds at most 255 UTF-16 units.
  char title[1024];
  char cwd[1024];
  int32_t bell;
  uint32_t spin_cp, spin_tick, spin_count;
  int32_t progress;

  // Program status (OSC 7501).
  int32_t ps_state;  ///< 0 none, 1 idle, 2 working, 3 blocked, 4 done, 5 error
  char ps_kind[24];
  char ps_msg[800];  ///< at most 199 UTF-16 units
  int32_t ps_pct, ps_busy;
  char self_id[32];
  int32_t app_channel;  ///< the program reported its chats (OSC 7710 sessions=)
  char ps_ids[16][33];
  uint8_t ps_on[16];

  // Shell integration (OSC 133, 7700).
  int64_t marks[TERM_MARKS];
  int32_t nmarks, cmd_seen, label_dirty;
  char claude_id[40], claude_start[40];
  int32_t claude_seq;
  char claude_args[400];
  int32_t claude_args_ok;
  char shell_key[40];
  int32_t shell_key_set;
  char last_cmd[400];

  // Strings and graphics.
  int32_t string_kind;  ///< 'P', 'X', '^' or '_'
  char* apc;
  uint32_t apc_len, apc_cap;
  int32_t apc_over;
  GfxState gfx;

  TermClusters* clusters;  ///< the characters with combining marks the cells refer to
  uint64_t serial;         ///< unique in the process: tells terminals apart where an address may be reused

  // Owner-facing.
  int32_t changed;      ///< set by every feed and resize; the owner clears it
  TermSink reply_sink;  ///< answers to the program; none for a standalone `Term`
  void* reply_ctx;
  TermSink clip_sink;  ///< OSC 52 clipboard writes (UTF-8 bytes)
  void* clip_ctx;
};

// ---------------------------------------------------------------------------------------------
// What the renderer supplies (the look in force and the cell size in pixels). The renderer
// writes it on the UI thread whenever the look or font changes.

struct TermLook {
  uint32_t background;  ///< 0xRRGGBB
  uint32_t foreground;  ///< 0xRRGGBB
  int32_t cell_w;       ///< pixels of one cell (font cell × scale)
  int32_t cell_h;
};

// Test hooks.
/// The engine's process-wide settings: the default look, the answer back-end for tests, the readback switch, the reflow
/// mode and the clock.
struct EngineState {
  /// Initially Gruvbox Dark (282828 on EBDBB2) with 8×16 cells.
  TermLook g_term_look = {0x282828, 0xEBDBB2, 8, 16};
  int g_term_reply_backend = 0;  ///< while set, answers go to `g_unit_reply`, OSC 52 nowhere
  char g_unit_reply[256]{};      ///< the last answer (at most 255 bytes)
  int g_allow_readback = 0;      ///< allow DECRQCRA without VEXMOOR_TERM_ALLOW_READBACK
  int g_reflow_all = 0;          ///< bit 0: every resize re-cuts the whole history
  /// The millisecond tick source; null means the steady clock.
  uint32_t (*g_term_clock)() = nullptr;
};
inline EngineState& engineState() {
  static EngineState s;
  return s;
}
uint32_t term_tick();

// Process-wide state set by OSC 7700 and 7710.
/// The chat list the programs announce (OSC), its shown page and the session's unsaved mark.
struct ChatState {
  ChatRow g_chats[64]{};
  int g_nchats = 0;
  int g_chat_offset = 0;
  char g_mnt_root[64] = "/mnt/";  ///< initially "/mnt/"
  int g_session_dirty = 0;
};
inline ChatState& chatState() {
  static ChatState s;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Screen model

/// Makes the initial state (cols at least 2, rows at least 1). 1, or 0 when memory runs out
/// (the `Term` is then freed again and must not be used).
int term_init(Term* t, int cols, int rows);
/// Releases everything the `Term` owns.
void term_free(Term* t);
/// Prints one code point at the cursor (character sets, wide characters, pending wrap).
void term_put(Term* t, uint32_t cp);
/// Display width 0, 1 or 2 of a code point.
int cp_width(uint32_t cp);
/// Erases cells [from, to) of one row of the active screen.
void clear_span(Term* t, int row, int from, int to);
/// Erases rows [from, to) of the active screen.
void clear_rows(Term* t, int from, int to);
/// Inserts n erase blanks at the cursor.
void insert_blanks(Term* t, int n);
/// Shifts every row of the scroll region n columns right (n > 0) or left (n < 0) from col.
void shift_columns(Term* t, int col, int n);
/// Scrolls rows [top, bottom] up by n; with to_history rows leaving row 0 of the main
/// screen enter the history.
void scroll_up(Term* t, int top, int bottom, int n, int to_history);
void scroll_down(Term* t, int top, int bottom, int n);
/// Rotates rows [top, bottom] by n (up when positive) without erasing.
void rotate_rows(Term* t, int top, int bottom, int n);
void tab_forward(Term* t, int n);
void tab_back(Term* t, int n);
void save_cursor(Term* t);
void restore_cursor(Term* t);
/// Switches screens; `clear` erases the alternate screen (on entry, or before leaving).
void set_alt(Term* t, int on, int clear);
void hist_clear(Term* t);
/// History line k (0 = oldest, below `hist_count`).
HistLine* term_hist_line(const Term* t, int k);
/// The code points of a cell's character (`Cell::cp`): its base, then its combining marks;
/// returns how many (at least 1).
int term_cell_cps(const Term* t, uint32_t cp, uint32_t out[TERM_CLUSTER_MAX]);
/// The base code point of a cell's character.
uint32_t term_base_cp(const Term* t, uint32_t cp);
/// A cell's character in UTF-8 (code point 0 as a space); returns the byte count.
int term_cell_utf8(const Term* t, uint32_t cp, char out[TERM_CLUSTER_MAX * 4]);

// ---------------------------------------------------------------------------------------------
// Parser

/// Parses program output into the `Term`; sequences may be split across feeds.
void vt_feed(Term* t, const char* bytes, size_t count);
/// Executes one C0 control.
void control(Term* t, int byte);
/// Sends an answer to the program (or to `g_unit_reply` while captured).
void term_reply(Term* t, const char* text);
void term_reply(Term* t, const char* data, size_t len);
/// The full reset (RIS).
void term_full_reset(Term* t);

// Control sequences (the parameters are in the `Term`).
void csi_dispatch(Term* t, int final_byte);
void sgr(Term* t);
void term_scheme_report(Term* t);

// OSC commands.
void osc_dispatch(Term* t);
void set_cwd(Term* t, const char* folder);
void percent_decode(char* text);
void add_mark(Term* t);
void program_status(Term* t, const char* text);
int app_osc_sessions(const char* text, char* self);
int app_id_ok(const char* text);

// ---------------------------------------------------------------------------------------------
// Resize and reflow

/// Resizes (columns below 3 become 2, rows below 2 become 1), re-cutting the main screen
/// and the newest part of the history.
void term_resize(Term* t, int cols, int rows);
/// Re-cuts history from line `first` and the main screen to W×H; returns W − 1. With the
/// current size and 0 it finishes a deferred reflow.
int reflow_main(Term* t, int cols, int rows, int first);

// ---------------------------------------------------------------------------------------------
// Snapshot, dump and text

/// A growable byte string, always NUL-terminated after an append. A zeroed one is empty;
/// the owner frees `data` (sb_free).
struct StrBuf {
  char* data;
  uint64_t len;
  uint64_t cap;
};
void sb_append(StrBuf* b, const char* data, size_t n);
void sb_putc(StrBuf* b, char c);
void sb_puts(StrBuf* b, const char* s);
/// Formats (at most 1199 bytes) and appends.
void sb_printf(StrBuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sb_free(StrBuf* b);

/// SGR state while writing a stream.
struct SnapState {
  uint32_t fg, bg;
  uint8_t attr;
  uint32_t link;
};
/// Appends the snapshot stream: fed to a fresh `Term` of the same size it rebuilds history,
/// screens, cursor, saved cursor, colours, links, tab stops, region, charsets and modes.
void term_snapshot(Term* t, StrBuf* out);
void snap_cells(StrBuf* out, const Term* t, SnapState* st, const Cell* cells, int count, int wrapped);
void snap_sgr(StrBuf* out, const Term* t, SnapState* st, uint32_t fg, uint32_t bg, uint8_t attr, uint32_t link);
/// Appends the coloured dump of the last 3000 main-screen lines (no links).
void term_dump(const Term* t, StrBuf* out);
/// Plain text of the history and the active screen; malloc'ed, NUL-terminated.
char* term_text(const Term* t);
/// Text of a selection between absolute lines (columns inclusive); malloc'ed, not
/// NUL-terminated, null with *len 0 on failure.
char* sel_text(const Term* t, int64_t l0, int c0, int64_t l1, int c1, size_t* len);
/// The "clean" form for text a program laid out itself (leaders dropped, paragraphs joined).
char* sel_text_clean(const Term* t, int64_t l0, int c0, int64_t l1, int c1, int width, size_t* len);
